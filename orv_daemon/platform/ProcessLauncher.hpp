// Starting child processes and learning when they (or other processes) end.
//
// Every process the daemon starts goes through the one launcher owned by the daemon's
// composition root. A process is started at once, on the caller's thread; waiting for it
// happens on the services loop (its pidfd), so nothing sits blocked while a child runs.
//
//     launcher.launch({.executable = "/sbin/shutdown", .arguments = {"-h", "now"}},
//                     [](ProcessOutcome outcome) { ... });          // later, on the loop
//     auto outcome = co_await launcher.run({...});                  // in a coroutine
//
// A long-running process whose output matters while it runs (the notify helper prints its
// notice's ID at once and ends much later) is started with `start` and its standard output
// marked `handOver`: the caller gets the pipe's read end, the process ID and a handle that
// signals it as soon as it runs, and its end (the exit status) later.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orv::platform {

struct ProcessRequest {
    enum class Stream {
        inherit,  // the daemon's own
        capture,  // collected into ProcessExit
        discard,  // /dev/null
        handOver, // a pipe whose read end goes to the caller of `start` as the process starts
    };

    // Path of the program, run as it is (no search of PATH).
    std::string executable{};
    // The arguments after the program name (argv[0] is the executable path).
    std::vector<std::string> arguments{};
    // The whole environment of the child ("NAME=value" entries); none: the daemon's own.
    std::optional<std::vector<std::string>> environment{};
    Stream standardOutput = Stream::inherit;
    Stream standardError = Stream::inherit;
    // Descriptors of the daemon's handed to the child as descriptor 3, 4, ... in this order
    // (the daemon keeps its own copies).
    std::vector<int> passedDescriptors{};
};

struct ProcessExit {
    // The exit status, or the number of the signal that ended the process.
    int status = 0;
    bool signalled = false;
    // What the process wrote on a captured stream, up to its end (nothing for a stream handed
    // over).
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return !signalled && status == 0; }
};

// The process's end, or why it could not be started (the system's error).
using ProcessOutcome = std::expected<ProcessExit, std::error_code>;

// A watch on a process's end, through a handle that stays with that very process (a pidfd):
// a signal sent through it can never reach another process that got the same ID later.
// Destroying it (or cancel) means the callback is not called.
class ProcessWatch {
public:
    virtual ~ProcessWatch() = default;
    virtual void cancel() = 0;
    // Sends `signal` to the watched process; false when it has ended (or the system refused).
    virtual bool sendSignal(int signal) = 0;
};

// A descriptor owned by whoever holds it: closed when it goes, unless released.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~OwnedDescriptor() { reset(); }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

inline void OwnedDescriptor::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// What the caller of `start` holds while its process runs.
struct RunningProcess {
    pid_t pid = -1;
    // The read ends of the streams marked handOver (not open for the others): the process's
    // output arrives there as it writes it, and end of file once it (and every process it
    // handed the stream to) has closed it.
    OwnedDescriptor standardOutput{};
    OwnedDescriptor standardError{};
    // Sends the process signals through its pidfd, never to another process that got the same
    // ID later. Its end is reported to the completion, not to this watch.
    std::unique_ptr<ProcessWatch> signals{};
};

class ProcessLauncher {
public:
    using Completion = std::function<void(ProcessOutcome)>;
    using Started = std::function<void(RunningProcess)>;

    virtual ~ProcessLauncher() = default;

    // Starts the process. `started` (if given) runs once on the services loop as soon as the
    // process runs, before anything else is reported about it, and never when it could not
    // start. `completion` runs once on the services loop: after the process ended and its
    // captured streams reached their end, or with the error that kept it from starting.
    // Children start in a process group of their own with default signal handling and no
    // descriptor of the daemon's beyond the three standard ones.
    virtual void start(ProcessRequest request, Started started, Completion completion) = 0;

    // `start` without anything to learn while the process runs.
    void launch(ProcessRequest request, Completion completion) {
        start(std::move(request), nullptr, std::move(completion));
    }

    // Calls `onExit` once on the services loop when the process `pid` (any process, not only a
    // child) has ended. Fails when there is no such process.
    virtual std::expected<std::unique_ptr<ProcessWatch>, std::error_code>
    watchExit(pid_t pid, std::function<void()> onExit) = 0;

    // `launch` for a coroutine: the process's end, delivered on the awaiting coroutine's own
    // executor.
    boost::asio::awaitable<ProcessOutcome> run(ProcessRequest request) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(ProcessOutcome)>(
            [this](auto handler, ProcessRequest request) {
                // A completion is copyable; the coroutine's handler is not: it is shared.
                auto work = boost::asio::make_work_guard(handler);
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                launch(std::move(request), [held, work](ProcessOutcome outcome) {
                    boost::asio::dispatch(work.get_executor(),
                                          [held, outcome = std::move(outcome)]() mutable {
                                              std::move (*held)(std::move(outcome));
                                          });
                });
            },
            boost::asio::use_awaitable, std::move(request));
    }
};

} // namespace orv::platform
