// The threads that derive password keys for the control guard. A derivation costs tens of
// milliseconds of processor time, so they run on a few threads of low priority (nice 10), at
// most half as many at once as the processors the daemon may use: a flood of guarded requests
// then waits here instead of taking the processors from everything else the daemon serves,
// the liveness probe above all. The request's coroutine awaits the result on its own I/O
// thread, which serves other connections meanwhile. This is the daemon's one pool of threads,
// and it is for this processor work only.
//
// The queue of waiting derivations is bounded: when it is full, a check is refused at once
// (the guard answers 503), so a flood cannot make the owner's request wait for seconds. A
// derivation whose client has hung up by the time its turn comes is skipped.
//
// One pool exists per daemon, owned by its composition root and registered in the
// application's storage under DerivationPoolKey, where ControlAuthMiddleware finds it.
#pragma once

#include "http/ThreadPool.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace orv {

class ApiAuthConfigStore;

class DerivationPool {
public:
    enum class Outcome {
        match,     // the password is right (or protection is off)
        mismatch,  // it is wrong
        busy,      // the queue is full: nothing was derived
        abandoned, // the client hung up before its turn: nothing was derived
    };

    // `threads` 0: half the processors the process may use, at least one. `maxQueued` 0:
    // eight per thread, at least 16.
    explicit DerivationPool(unsigned threads = 0, std::size_t maxQueued = 0);

    // Verifies `password` against the store on one of the pool's threads; the awaiting
    // coroutine resumes on its own executor with the outcome. `abandoned`, asked when the
    // derivation's turn comes, tells whether the client has gone. After stop() it verifies on
    // the calling thread.
    boost::asio::awaitable<Outcome> verify(std::shared_ptr<const ApiAuthConfigStore> store,
                                           std::string password,
                                           std::function<bool()> abandoned = {});

    // Drops waiting derivations (their coroutines are destroyed) and joins the threads. Call it
    // after the server stopped and before its event loops go: a derivation that ends hands its
    // outcome to the loop of the request that asked for it.
    void stop() {
        stopped_ = true;
        pool_.stop();
    }

    unsigned threads() const { return threads_; }
    std::size_t maxQueued() const { return maxQueued_; }
    // Derivations run so far (for tests and diagnostics).
    std::size_t derivations() const { return derivations_.load(); }

private:
    unsigned threads_;
    std::size_t maxQueued_;
    http::ThreadPool pool_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> derivations_{0};
};

struct DerivationPoolKey {
    using Value = DerivationPool;
};

} // namespace orv
