#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::platform {

// A unit of work that can be cancelled before it starts. Cancelling from the
// queue that runs it is race-free; from another thread it only prevents runs
// that have not begun yet.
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
    std::function<void()> body;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
};

// One dedicated thread running tasks one at a time, in order, plus delayed
// tasks on a monotonic clock. The label names the queue in diagnostics; its
// last dot-separated component (cut to 15 characters) names the thread.
// Destroying the queue drops every task that has not started and joins the
// thread; a task that is running finishes first.
class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit SerialQueue(std::string label);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    // Queues `task` behind everything already queued.
    void async(std::function<void()> task);

    // Runs `item` on the queue once `delay` has passed, unless it is cancelled
    // by then. Items with the same due time run in the order they were added.
    void asyncAfter(Clock::duration delay, std::shared_ptr<WorkItem> item);

    // Runs `task` on the queue and waits for it. Called on the queue itself, it
    // runs inline instead of deadlocking.
    void sync(const std::function<void()>& task);

    bool isCurrent() const noexcept;

private:
    struct Timed {
        Clock::time_point due;
        std::uint64_t sequence;
        std::shared_ptr<WorkItem> item;
    };

    static bool runsLater(const Timed& a, const Timed& b) noexcept;
    void run();

    std::string label_;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    std::vector<Timed> timed; // kept as a heap ordered by (due, sequence)
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    std::thread thread;
};

} // namespace orv::platform
