#include "control/DelayedPowerDispatcher.hpp"

#include "control/MacPowerExecutor.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

namespace orv {

using platform::SerialQueue;
using platform::WorkItem;

struct DelayedPowerDispatcher::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<FileLogger> logger, std::shared_ptr<const MacPowerExecutor> executor,
          platform::ServicesLoop& loop)
        : logger(std::move(logger)), executor(std::move(executor)),
          queue(std::string(LaunchdIdentifiers::daemonLabel) + ".power-dispatch", loop) {}

    // Queue only: an action whose deadline has come.
    void arrived(PowerAction action) {
        if (stopped.load(std::memory_order_acquire))
            return;
        due.push_back(action);
        if (!running)
            runNext();
    }

    // Queue only: starts the next due action unless one is running.
    void runNext() {
        if (stopped.load(std::memory_order_acquire) || due.empty()) {
            running = false;
            return;
        }
        running = true;
        const PowerAction action = due.front();
        due.pop_front();
        logger->log("Executing " + std::string(action.rawValue()));
        executor->execute(action, [weak = weak_from_this()] {
            // Back onto the queue: the executor may report from anywhere, even at once.
            if (auto self = weak.lock())
                self->queue.async([weak] {
                    if (auto state = weak.lock())
                        state->runNext();
                });
        });
    }

    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<const MacPowerExecutor> executor;
    SerialQueue queue;
    std::atomic<bool> stopped{false};
    // Queue only: actions past their deadline waiting for the running one, in deadline order.
    std::deque<PowerAction> due;
    bool running = false;
};

SerialQueue::Clock::duration DelayedPowerDispatcher::boundedDelay(std::int64_t seconds) {
    const auto bounded = std::clamp<std::int64_t>(seconds, 0, maximumDelaySeconds);
    return std::chrono::duration_cast<SerialQueue::Clock::duration>(std::chrono::seconds(bounded));
}

DelayedPowerDispatcher::DelayedPowerDispatcher(std::shared_ptr<FileLogger> logger,
                                               std::shared_ptr<const MacPowerExecutor> executor,
                                               platform::ServicesLoop& loop)
    : state_(std::make_shared<State>(std::move(logger), std::move(executor), loop)) {}

DelayedPowerDispatcher::~DelayedPowerDispatcher() {
    stop();
}

const std::string& DelayedPowerDispatcher::queueLabel() const {
    return state_->queue.label();
}

void DelayedPowerDispatcher::schedule(PowerAction action, std::int64_t delaySeconds) {
    if (state_->stopped.load(std::memory_order_acquire))
        return;
    const std::string name(action.rawValue());
    state_->logger->log(delaySeconds < 1
                            ? "Scheduling " + name + " immediately"
                            : "Scheduling " + name + " in " + std::to_string(delaySeconds) + "s");
    state_->queue.asyncAfter(boundedDelay(delaySeconds),
                             std::make_shared<WorkItem>([weak = std::weak_ptr(state_), action] {
                                 if (auto state = weak.lock())
                                     state->arrived(action);
                             }));
}

void DelayedPowerDispatcher::stop() {
    state_->stopped.store(true, std::memory_order_release);
}

} // namespace orv
