// A pool of threads for work that blocks (request handlers waiting for a child process, key
// derivations). Threads are started only when work arrives and no thread is free, up to a
// maximum, and end after they have been idle for a while: an idle daemon keeps none of them,
// and none of them wakes it up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::http {

class ThreadPool {
public:
    struct Options {
        // Names the threads (at most 15 characters are kept).
        std::string name = "pool";
        unsigned maxThreads = 1;
        // A thread with nothing to do for this long ends.
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
        // Scheduling priority of the threads (nice value); 0 keeps the process's own.
        int niceness = 0;
        // Tasks that may wait for a free thread; `post` refuses more.
        std::size_t maxQueued = std::numeric_limits<std::size_t>::max();
    };

    explicit ThreadPool(Options options);
    // Stops the pool (see stop).
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`; false (and the task dropped) when the queue is full, the pool stopped, or
    // the pool has no thread and the system cannot make one.
    // A task must not throw; one that does ends the process like any uncaught exception.
    bool post(std::function<void()> task);

    // Drops the tasks that have not started, waits for the running ones and joins every
    // thread. Idempotent; must not be called from one of the pool's own tasks.
    void stop();

    // Threads that exist right now (busy or idle).
    std::size_t threadCount() const;
    // Tasks waiting for a thread.
    std::size_t queuedCount() const;

private:
    void work();
    void joinExited(std::unique_lock<std::mutex>& lock);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> tasks_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> exited_; // ended, not yet joined
    unsigned idle_ = 0;
    bool stopping_ = false;
};

} // namespace orv::http
