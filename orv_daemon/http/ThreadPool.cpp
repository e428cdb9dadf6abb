#include "http/ThreadPool.hpp"

#include <system_error>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orv::http {

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {}

ThreadPool::~ThreadPool() {
    stop();
}

bool ThreadPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    joinExited(lock);
    if (stopping_ || tasks_.size() >= options_.maxQueued)
        return false;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
        available_.notify_one();
        return true;
    }
    const std::size_t live = threads_.size() - exited_.size();
    if (live >= options_.maxThreads) {
        available_.notify_one();
        return true;
    }
    try {
        std::thread thread([this] { work(); });
        ::pthread_setname_np(thread.native_handle(), options_.name.substr(0, 15).c_str());
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
        // The system has no thread to give (a task limit, memory). The task waits for a thread
        // that exists; with none at all it is refused rather than left queued for ever.
        if (live == 0) {
            tasks_.pop_back(); // ours: the lock was held since it was queued
            return false;
        }
    }
    return true;
}

void ThreadPool::work() {
    if (options_.niceness != 0) {
        // Lowering one's own priority needs no privilege; failing to do so is harmless.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), options_.niceness);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty() && !stopping_) {
            ++idle_;
            const bool woken = available_.wait_for(lock, options_.idleTimeout,
                                                   [this] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woken)
                break; // idle for too long
        }
        if (stopping_)
            break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr; // whatever the task held goes before the next wait
        lock.lock();
    }
    exited_.push_back(std::this_thread::get_id());
}

void ThreadPool::joinExited(std::unique_lock<std::mutex>& lock) {
    if (exited_.empty())
        return;
    std::vector<std::thread> finished;
    for (const auto& id : exited_) {
        if (auto it = threads_.find(id); it != threads_.end()) {
            finished.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    exited_.clear();
    lock.unlock();
    for (auto& thread : finished)
        thread.join(); // already past its last use of the pool: returns at once
    lock.lock();
}

void ThreadPool::stop() {
    std::map<std::thread::id, std::thread> threads;
    std::deque<std::function<void()>> dropped; // destroyed outside the lock
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
        threads = std::move(threads_);
        threads_.clear();
        exited_.clear();
    }
    available_.notify_all();
    for (auto& [id, thread] : threads)
        thread.join();
}

std::size_t ThreadPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - exited_.size();
}

std::size_t ThreadPool::queuedCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

} // namespace orv::http
