// The daemon's one event loop for its own background work: serial queues and their timers,
// the password-file watcher, and waiting for child processes. One thread runs it; every
// service posts its work here instead of starting threads of its own, so an idle daemon has
// one sleeping thread for all of them, and nothing here wakes it up unless work arrives.
//
// A task that throws does not end the process: the exception is reported through the
// failure callback and the loop runs on.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace orv::platform {

class ServicesLoop {
public:
    using Executor = boost::asio::io_context::executor_type;
    // Receives the text of an exception that escaped a task (on the loop's thread).
    using FailureReporter = std::function<void(std::string_view what)>;

    // Starts the thread at once; it is named after the last dot-separated part of `name`.
    explicit ServicesLoop(std::string name = "services", FailureReporter reportFailure = {});
    // Stops the loop (tasks not yet run are dropped) and joins its thread.
    ~ServicesLoop();

    ServicesLoop(const ServicesLoop&) = delete;
    ServicesLoop& operator=(const ServicesLoop&) = delete;

    boost::asio::io_context& context() { return context_; }
    Executor executor() { return context_.get_executor(); }

    // True on the loop's own thread.
    bool isCurrent() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

    // Ends the loop and joins its thread; idempotent. Called from the loop's own thread it only
    // stops the loop.
    void stop();

private:
    void run();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<Executor> work_;
    FailureReporter reportFailure_;
    std::thread thread_;
};

} // namespace orv::platform
