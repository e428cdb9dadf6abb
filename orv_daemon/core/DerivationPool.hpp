// The threads that derive password keys for the control guard. A derivation costs tens of
// milliseconds of processor time, so they run on a few threads of low priority (nice 10), at
// most half as many at once as the processors the daemon may use: a flood of guarded requests
// then waits here instead of taking the processors from everything else the daemon serves,
// the liveness probe above all. The request's worker waits for the result, so the check stays
// on the request's path, with no caching.
//
// One pool exists per daemon, owned by its composition root and registered in the
// application's storage under DerivationPoolKey, where ControlAuthMiddleware finds it.
#pragma once

#include "http/ThreadPool.hpp"

#include <string>

namespace orv {

class ApiAuthConfigStore;

class DerivationPool {
public:
    // `threads` 0: half the processors the process may use, at least one.
    explicit DerivationPool(unsigned threads = 0);

    // Verifies `password` against the store on one of the pool's threads and waits for it.
    // After stop() it verifies on the calling thread.
    bool verify(const ApiAuthConfigStore& store, const std::string& password);

    // Drops waiting derivations (their callers get false) and joins the threads.
    void stop() { pool_.stop(); }

    unsigned threads() const { return threads_; }

private:
    unsigned threads_;
    http::ThreadPool pool_;
};

struct DerivationPoolKey {
    using Value = DerivationPool;
};

} // namespace orv
