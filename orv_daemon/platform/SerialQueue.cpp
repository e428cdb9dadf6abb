#include "SerialQueue.hpp"

#include <algorithm>
#include <pthread.h>

namespace orv::platform {

WorkItem::WorkItem(std::function<void()> body) : body(std::move(body)) {}

void WorkItem::cancel() noexcept {
    cancelled.store(true, std::memory_order_release);
}

bool WorkItem::isCancelled() const noexcept {
    return cancelled.load(std::memory_order_acquire);
}

bool WorkItem::isPending() const noexcept {
    return !isCancelled() && !started.load(std::memory_order_acquire);
}

void WorkItem::perform() {
    if (isCancelled()) {
        return;
    }
    started.store(true, std::memory_order_release);
    if (body) {
        body();
    }
}

namespace {

std::string threadNameFor(const std::string& label) {
    const auto dot = label.rfind('.');
    std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
    if (name.empty()) {
        name = "serial-queue";
    }
    return name.substr(0, 15); // the kernel's limit for thread names
}

} // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread = std::thread([this] { run(); });
    ::pthread_setname_np(thread.native_handle(), threadNameFor(label_).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        if (isCurrent()) {
            // Destroyed from one of its own tasks: the thread cannot join itself.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

// Later due time (or later sequence for equal times) sorts as "less" so that
// the heap keeps the earliest item at the front.
bool SerialQueue::runsLater(const Timed& a, const Timed& b) noexcept {
    if (a.due != b.due) {
        return a.due > b.due;
    }
    return a.sequence > b.sequence;
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        ready.push_back(std::move(task));
    }
    wake.notify_one();
}

void SerialQueue::asyncAfter(Clock::duration delay, std::shared_ptr<WorkItem> item) {
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        timed.push_back(Timed{Clock::now() + delay, nextSequence++, std::move(item)});
        std::push_heap(timed.begin(), timed.end(), runsLater);
    }
    wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    bool queued = false;
    {
        std::lock_guard lock(mutex);
        if (!stopping) {
            ready.push_back([&] {
                task();
                std::lock_guard doneLock(doneMutex);
                done = true;
                doneSignal.notify_one();
            });
            queued = true;
        }
    }
    if (!queued) {
        // The queue is going away; nothing else can run on it any more, so
        // running here keeps the caller's ordering guarantee.
        task();
        return;
    }
    wake.notify_one();
    std::unique_lock doneLock(doneMutex);
    doneSignal.wait(doneLock, [&] { return done; });
}

bool SerialQueue::isCurrent() const noexcept {
    return std::this_thread::get_id() == thread.get_id();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (stopping) {
            return;
        }
        if (!ready.empty()) {
            auto task = std::move(ready.front());
            ready.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (!timed.empty()) {
            const auto due = timed.front().due;
            if (Clock::now() >= due) {
                std::pop_heap(timed.begin(), timed.end(), runsLater);
                auto item = std::move(timed.back().item);
                timed.pop_back();
                lock.unlock();
                item->perform();
                lock.lock();
                continue;
            }
            wake.wait_until(lock, due);
            continue;
        }
        wake.wait(lock);
    }
}

} // namespace orv::platform
