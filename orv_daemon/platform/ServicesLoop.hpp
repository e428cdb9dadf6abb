// The daemon's one event loop for its own work: the control services on their strands, timers,
// the password-file watcher, signals, waiting for child processes. Every service posts its
// work here (or runs coroutines on a strand of it) instead of starting threads of its own, so
// an idle daemon has one sleeping thread for all of them, and nothing here wakes it up unless
// work arrives.
//
// The daemon runs it on its main thread (`run`), like a service manager's one event loop;
// tests usually let it start a thread of its own.
//
// A task that throws does not end the process: the exception is reported through the
// failure callback and the loop runs on.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace orv::platform {

// The completion of a coroutine spawned on the loop that nobody awaits: an exception that ends
// it is rethrown on the loop, which reports it like a task's (instead of losing it, as
// boost::asio::detached would).
inline constexpr auto reportingFailures = [](std::exception_ptr error) {
    if (error)
        std::rethrow_exception(error);
};

class ServicesLoop {
public:
    using Executor = boost::asio::io_context::executor_type;
    using Strand = boost::asio::strand<Executor>;
    // Receives the text of an exception that escaped a task (on the loop's thread).
    using FailureReporter = std::function<void(std::string_view what)>;
    enum class Threading {
        ownThread,  // a thread of its own starts at once
        callerRuns, // whoever calls run() runs it
    };

    // Its own thread is named after the last dot-separated part of `name`.
    explicit ServicesLoop(std::string name = "services", FailureReporter reportFailure = {},
                          Threading threading = Threading::ownThread);
    // Stops the loop (tasks not yet run are dropped with it) and joins its own thread.
    ~ServicesLoop();

    ServicesLoop(const ServicesLoop&) = delete;
    ServicesLoop& operator=(const ServicesLoop&) = delete;

    boost::asio::io_context& context() { return context_; }
    Executor executor() { return context_.get_executor(); }
    // A new strand on the loop: what runs on it runs one piece at a time, in order.
    Strand makeStrand() { return boost::asio::make_strand(context_.get_executor()); }

    // True on the thread that runs the loop.
    bool isCurrent() const noexcept { return runner_.load() == std::this_thread::get_id(); }

    // callerRuns: runs the loop on the calling thread until stop().
    void run();

    // Runs `task` on the loop's thread and waits for it; at once when called on that thread or
    // while no thread runs the loop (before run(), after stop()). For starting and stopping
    // services from outside the loop (start-up, tests); an exception reaches the caller.
    void runAndWait(const std::function<void()>& task);

    // Ends the loop; with its own thread, joins it (unless called from that thread).
    // Idempotent.
    void stop();

    // stop(), then destroys every task still waiting in the loop (and the coroutines they would
    // resume) at once, instead of with the loop. For an owner that must be sure nothing of the
    // loop's refers to what it destroys next (another event loop a waiting coroutine belongs
    // to). The loop cannot run again.
    void shutDown();

private:
    // An io_context whose pending work can be destroyed before the object itself.
    class Context : public boost::asio::io_context {
    public:
        using boost::asio::io_context::io_context;
        void destroyPendingWork() { shutdown(); }
    };

    void runLoop();

    std::string threadName_;
    Context context_;
    boost::asio::executor_work_guard<Executor> work_;
    FailureReporter reportFailure_;
    std::atomic<std::thread::id> runner_{};
    std::thread thread_;
};

} // namespace orv::platform
