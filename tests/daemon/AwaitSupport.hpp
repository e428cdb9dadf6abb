// Running coroutines to their end from a test's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <vector>

namespace orv::test {

// Runs `task` on a private event loop on the calling thread until it ends, and returns its
// result (or throws its exception). What it awaits elsewhere (a service's strand, the
// derivation threads) comes back to that loop.
template <class T> T awaitResult(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return future.get();
}

// The same for several tasks at once, run concurrently; their results in order.
template <class T> std::vector<T> awaitAll(std::vector<boost::asio::awaitable<T>> tasks) {
    boost::asio::io_context context;
    std::vector<std::future<T>> futures;
    for (auto& task : tasks)
        futures.push_back(boost::asio::co_spawn(context, std::move(task), boost::asio::use_future));
    context.run();
    std::vector<T> results;
    for (auto& future : futures)
        results.push_back(future.get());
    return results;
}

} // namespace orv::test
