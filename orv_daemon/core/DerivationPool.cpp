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

DerivationPool::DerivationPool(unsigned threads)
    : threads_(threads ? threads : defaultThreads()),
      pool_(
          http::ThreadPool::Options{.name = "derivation", .maxThreads = threads_, .niceness = 10}) {
}

bool DerivationPool::verify(const ApiAuthConfigStore& store, const std::string& password) {
    auto task = std::make_shared<std::packaged_task<bool()>>(
        [&store, &password] { return store.verify(password); });
    auto result = task->get_future();
    if (!pool_.post([task] { (*task)(); }))
        return store.verify(password);
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false; // dropped by stop()
    }
}

} // namespace orv
