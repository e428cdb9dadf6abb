#include "core/DerivationPool.hpp"

#include "http/Processors.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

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

boost::asio::awaitable<DerivationPool::Outcome>
DerivationPool::verify(std::shared_ptr<const ApiAuthConfigStore> store, std::string password,
                       std::function<bool()> abandoned) {
    auto derive = [this, store, password] {
        ++derivations_;
        return store->verify(password) ? Outcome::match : Outcome::mismatch;
    };
    if (stopped_)
        co_return derive();
    bool queued = true;
    auto deriving =
        boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
            [&](auto handler) {
                auto work = boost::asio::make_work_guard(handler);
                auto task = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
                // The guard stays with the pool's thread until it has finished posting: the
                // loop's run() cannot return, and its owner cannot destroy it, while that thread
                // still touches it. A loop that is stopped instead must outlive the pool's
                // threads: see stop().
                auto finish = [task, work = std::move(work)](Outcome result) mutable {
                    boost::asio::post(work.get_executor(),
                                      [task, result] { std::move (**task)(result); });
                };
                queued = pool_.post([derive, abandoned, finish]() mutable {
                    finish(abandoned && abandoned() ? Outcome::abandoned : derive());
                });
                if (!queued)
                    finish(Outcome::busy);
            },
            boost::asio::use_awaitable);
    const auto outcome = co_await std::move(deriving);
    if (!queued && stopped_)
        co_return derive();
    co_return outcome;
}

} // namespace orv
