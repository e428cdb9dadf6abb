// The threads that derive password keys for the control guard, and the order in which checks
// get them. A derivation costs tens of milliseconds of processor time, so they run on a few
// threads of low priority (nice 10), at most half as many at once as the processors the daemon
// may use: a flood of guarded requests then waits here instead of taking the processors from
// everything else the daemon serves, the liveness probe above all. The request's coroutine
// awaits the result on its own I/O thread, which serves other connections meanwhile. This is
// the daemon's one pool of threads, and it is for this processor work only.
//
// The order of the checks, so that a flood of wrong passwords delays the owner's check by a
// bounded amount instead of refusing it:
//   - one check at a time per client (Check::client): a second one waits until the first is
//     over, and then needs no derivation if the first proved its password (Check::proven is
//     told before the turn passes on, Check::settled asked after);
//   - checks waiting for a thread are taken by rank, lowest first (the guard ranks a client by
//     its recent wrong passwords, so a client without any goes first), in order of arrival
//     within a rank;
//   - a check whose derivation has not started `maxWait` after it arrived (its wait for its
//     client's turn included) is given up: `busy`, which the guard answers with 503. The wait
//     is noticed by the next derivation to end, so a check may be given up that much later;
//   - at most `maxQueued` checks wait for a thread at once; one more is `busy` at once;
//   - a check whose client has hung up by the time its turn comes is skipped.
//
// One pool exists per daemon, owned by its composition root and registered in the
// application's storage under DerivationPoolKey, where ControlAuthMiddleware finds it.
#pragma once

#include "http/ClientGroup.hpp"
#include "http/ThreadPool.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class ApiAuthConfigStore;

// What the order of a check on the DerivationPool depends on. Each function is asked on the
// awaiting coroutine's thread, without any lock of the pool held, when the check's client has
// nothing else in progress; `abandoned` also on a pool thread just before the derivation.
struct DerivationCheck {
    // Checks of one client run one after another; none: no such rule.
    std::optional<http::ClientGroup> client = std::nullopt;
    // Lower goes first; none: 0.
    std::function<unsigned()> rank = {};
    // True when the password needs no derivation any more: `match` without one.
    std::function<bool()> settled = {};
    // True when the client has gone: `abandoned` without a derivation.
    std::function<bool()> abandoned = {};
    // Told of a `match` found by a derivation, on the awaiting coroutine's thread, before the
    // client's next check takes its turn (which then finds the password `settled`).
    std::function<void()> proven = {};
};

class DerivationPool {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        match,     // the password is right (or protection is off, or `settled`)
        mismatch,  // it is wrong
        busy,      // no derivation could start in time (or the queue is full)
        abandoned, // the client hung up before its turn: nothing was derived
    };

    using Check = DerivationCheck;

    static constexpr std::chrono::milliseconds defaultMaxWait{std::chrono::seconds(5)};

    // `threads` 0: half the processors the process may use, at least one. `maxQueued` 0: 4096,
    // more than the server's connections.
    explicit DerivationPool(unsigned threads = 0, std::size_t maxQueued = 0,
                            std::chrono::milliseconds maxWait = defaultMaxWait);
    ~DerivationPool();

    DerivationPool(const DerivationPool&) = delete;
    DerivationPool& operator=(const DerivationPool&) = delete;

    // Verifies `password` against the store on one of the pool's threads, in the order
    // described above; the awaiting coroutine resumes on its own executor with the outcome.
    // After stop() it verifies on the calling thread.
    boost::asio::awaitable<Outcome> verify(std::shared_ptr<const ApiAuthConfigStore> store,
                                           std::string password, Check check = {});

    // Drops waiting checks (their coroutines are destroyed) and joins the threads. Call it
    // after the server stopped and before its event loops go: a derivation that ends hands its
    // outcome to the loop of the request that asked for it.
    void stop();

    unsigned threads() const { return threads_; }
    std::size_t maxQueued() const { return maxQueued_; }
    std::chrono::milliseconds maxWait() const { return maxWait_; }
    // Derivations run so far (for tests and diagnostics).
    std::size_t derivations() const { return derivations_.load(); }

private:
    struct Queue;
    class Turn;

    boost::asio::awaitable<bool> takeTurn(const http::ClientGroup& client,
                                          Clock::time_point deadline);
    boost::asio::awaitable<Outcome> derive(std::shared_ptr<const ApiAuthConfigStore> store,
                                           std::string password, unsigned rank,
                                           Clock::time_point deadline,
                                           std::function<bool()> abandoned);
    Outcome deriveHere(const ApiAuthConfigStore& store, const std::string& password);
    // On a pool thread: runs the best waiting derivation, giving up those past their time.
    void runNext();

    const unsigned threads_;
    const std::size_t maxQueued_;
    const std::chrono::milliseconds maxWait_;
    std::atomic<std::size_t> derivations_{0};
    std::shared_ptr<Queue> queue_; // shared with the turns, which may end after the pool
    http::ThreadPool pool_;        // last: its threads are joined before the rest goes
};

struct DerivationPoolKey {
    using Value = DerivationPool;
};

} // namespace orv
