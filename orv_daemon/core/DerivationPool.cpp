#include "core/DerivationPool.hpp"

#include "http/Processors.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <algorithm>
#include <future>
#include <memory>

namespace orv {

namespace {

unsigned defaultThreads() {
    return std::max(1u, http::availableProcessors() / 2);
}

} // namespace

DerivationPool::DerivationPool(unsigned threads, std::size_t maxQueued)
    : threads_(threads ? threads : defaultThreads()),
      maxQueued_(maxQueued ? maxQueued : std::max<std::size_t>(16, 8 * threads_)),
      pool_(http::ThreadPool::Options{
          .name = "derivation", .maxThreads = threads_, .niceness = 10, .maxQueued = maxQueued_}) {}

DerivationPool::Outcome DerivationPool::verify(const ApiAuthConfigStore& store,
                                               const std::string& password,
                                               const std::function<bool()>& abandoned) {
    auto derive = [this, &store, &password] {
        ++derivations_;
        return store.verify(password) ? Outcome::match : Outcome::mismatch;
    };
    if (stopped_)
        return derive();
    auto task = std::make_shared<std::packaged_task<Outcome()>>([&] {
        if (abandoned && abandoned())
            return Outcome::abandoned;
        return derive();
    });
    auto result = task->get_future();
    if (!pool_.post([task] { (*task)(); }))
        return stopped_ ? derive() : Outcome::busy;
    try {
        return result.get();
    } catch (const std::future_error&) {
        return Outcome::mismatch; // dropped by stop()
    }
}

} // namespace orv
