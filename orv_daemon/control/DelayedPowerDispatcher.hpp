// Runs power actions after their delay, one after another, on the queue
// "io.orvane.orvane-server.power-dispatch" (a strand on the services loop).
//
// `schedule` logs "Scheduling {action} immediately" or "Scheduling {action} in {seconds}s"
// and queues the action with the deadline now + delay. Actions run in the order of their
// deadlines (equal deadlines in the order they were scheduled); each logs "Executing
// {action}" and hands the action to the executor, and the next due action waits until the
// executor reports the previous one over (a running command has ended). A delay of 0 still
// runs later on the queue, never on the caller's thread.
//
// Queued actions cannot be listed, replaced or cancelled one by one; `stop` (or destruction)
// drops all that have not started, and so does the end of the daemon.
#pragma once

#include "platform/SerialQueue.hpp"
#include "platform/ServicesLoop.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace orv {

class FileLogger;
class MacPowerExecutor;

class DelayedPowerDispatcher {
public:
    // Longer delays are waited for this long instead (about a hundred years): the monotonic
    // clock counts nanoseconds in 64 bits, so a delay near the top of the request's range
    // would overflow it and fire at once.
    static constexpr std::int64_t maximumDelaySeconds = 36525LL * 24 * 60 * 60;

    // `seconds` as a duration of the queue's clock: below 0 gives 0, above the maximum the
    // maximum.
    static platform::SerialQueue::Clock::duration boundedDelay(std::int64_t seconds);

    DelayedPowerDispatcher(std::shared_ptr<FileLogger> logger,
                           std::shared_ptr<const MacPowerExecutor> executor,
                           platform::ServicesLoop& loop);
    ~DelayedPowerDispatcher();

    DelayedPowerDispatcher(const DelayedPowerDispatcher&) = delete;
    DelayedPowerDispatcher& operator=(const DelayedPowerDispatcher&) = delete;

    const std::string& queueLabel() const;

    // Thread-safe. After `stop` it does nothing.
    void schedule(PowerAction action, std::int64_t delaySeconds);

    // Drops every action that has not started yet; later schedules are ignored. Idempotent.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
