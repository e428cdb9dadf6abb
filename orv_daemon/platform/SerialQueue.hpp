#pragma once

#include "platform/ServicesLoop.hpp"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orv::platform {

// A unit of work that can be cancelled before it starts. Cancelling from the
// queue that runs it is race-free; from another thread it only prevents runs
// that have not begun yet. Cancelling a delayed item also disarms the queue's
// timer for it, so a cancelled item never wakes the loop.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> body);

    void cancel() noexcept;
    bool isCancelled() const noexcept;
    // Neither cancelled nor started yet.
    bool isPending() const noexcept;
    // Runs the body unless the item was cancelled.
    void perform();

private:
    friend class SerialQueue;
    // Set by the queue that holds the item as a delayed task.
    void setCanceller(std::function<void()> canceller);

    std::function<void()> body;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
    std::mutex cancellerMutex;
    std::function<void()> canceller;
};

// Tasks run one at a time, in order, plus delayed tasks on a monotonic clock: a
// strand on the daemon's services loop, so a queue costs no thread of its own
// and no wake-up while it has nothing due. The label names the queue in
// diagnostics. Destroying the queue drops every task that has not started; a
// task that is running finishes first.
class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Executor = boost::asio::strand<ServicesLoop::Executor>;

    SerialQueue(std::string label, ServicesLoop& loop);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    // Queues `task` behind everything already queued.
    void async(std::function<void()> task);

    // Runs `item` on the queue once `delay` has passed, unless it is cancelled
    // by then. Items with the same due time run in the order they were added.
    void asyncAfter(Clock::duration delay, std::shared_ptr<WorkItem> item);

    // Runs `task` on the queue and waits for it; an exception it throws reaches
    // the caller. Called on the queue itself (or anywhere on the loop's thread,
    // where waiting could never end), it runs inline instead of deadlocking.
    void sync(const std::function<void()>& task);

    bool isCurrent() const noexcept;

    // The strand, for I/O objects whose completions belong on this queue.
    Executor executor() const;

private:
    struct State;

    std::string label_;
    ServicesLoop& loop_;
    std::shared_ptr<State> state_;
};

} // namespace orv::platform
