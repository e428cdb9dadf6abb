// Turns for coroutines on one strand: `co_await lock.acquire()` waits (without blocking the
// thread) until every earlier holder and waiter is done, in the order they asked. The guard
// it returns hands the turn on when it goes.
//
//     auto turn = co_await lock.acquire();   // on the strand the lock was made for
//     ... co_await a child process, a timer ...
//     // turn ends here
//
// Everything about it happens on that one strand; `waiting` lets a caller bound the queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace orv::platform {

class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        // Hands the turn on now.
        void release() {
            if (auto* lock = std::exchange(lock_, nullptr))
                lock->handOn();
        }

    private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        AsyncLock* lock_ = nullptr;
    };

    explicit AsyncLock(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits for the turn. Call it on the lock's strand, from a coroutine running there.
    boost::asio::awaitable<Guard> acquire();

    // Coroutines waiting for their turn (not counting the holder).
    std::size_t waiting() const { return waiters_.size(); }
    bool isHeld() const { return held_; }

private:
    void handOn();

    boost::asio::any_io_executor strand_;
    bool held_ = false;
    // Each waiter sleeps on a timer that never expires; handing on cancels the first one's.
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

} // namespace orv::platform
