// The framework's one way of running work: C++20 coroutines on Asio executors.
//
// A request's middleware chain and its handler are coroutines (`Task<Response>`) that run on
// the I/O thread that read the request. Whatever has to wait (a key derivation, a child
// process, a timer of a service) is awaited, never waited for by blocking: the awaited
// operation runs where it belongs (a service's strand on the daemon's services loop, a
// derivation thread) and the request's coroutine resumes on its own I/O thread afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv::http {

template <class T> using Task = boost::asio::awaitable<T>;

// Completion token for operations awaited inside a Task that report failures as an error code
// instead of an exception: `auto [ec, n] = co_await stream.async_read_some(buf, noThrow);`
inline constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Runs `operation` (a callable returning Task<T>) on `executor` and resumes the awaiting
// coroutine on its own executor with the result; an exception thrown there reaches the
// awaiting coroutine.
template <class Executor, class Operation>
auto runOn(const Executor& executor, Operation&& operation) {
    return boost::asio::co_spawn(executor, std::forward<Operation>(operation),
                                 boost::asio::use_awaitable);
}

} // namespace orv::http
