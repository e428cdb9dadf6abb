// Starting child processes and learning when they (or other processes) end.
//
// Every process the daemon starts goes through the one launcher owned by the daemon's
// composition root. A process is started at once, on the caller's thread; waiting for it
// happens on the services loop, so nothing sits blocked while a child runs unless a caller
// chooses to wait with `run`.
//
//     launcher.launch({.executable = "/sbin/shutdown", .arguments = {"-h", "now"}},
//                     [](ProcessOutcome outcome) { ... });          // later, on the loop
//     auto outcome = launcher.run({...});                           // blocks the caller
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orv::platform {

struct ProcessRequest {
    enum class Stream {
        inherit, // the daemon's own
        capture, // collected into ProcessExit
        discard, // /dev/null
    };

    // Path of the program, run as it is (no search of PATH).
    std::string executable{};
    // The arguments after the program name (argv[0] is the executable path).
    std::vector<std::string> arguments{};
    // The whole environment of the child ("NAME=value" entries); none: the daemon's own.
    std::optional<std::vector<std::string>> environment{};
    Stream standardOutput = Stream::inherit;
    Stream standardError = Stream::inherit;
};

struct ProcessExit {
    // The exit status, or the number of the signal that ended the process.
    int status = 0;
    bool signalled = false;
    // What the process wrote on a captured stream, up to its end.
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return !signalled && status == 0; }
};

// The process's end, or why it could not be started (the system's error).
using ProcessOutcome = std::expected<ProcessExit, std::error_code>;

// A watch on a process's end; destroying it (or cancel) means the callback is not called.
class ProcessWatch {
public:
    virtual ~ProcessWatch() = default;
    virtual void cancel() = 0;
};

class ProcessLauncher {
public:
    using Completion = std::function<void(ProcessOutcome)>;

    virtual ~ProcessLauncher() = default;

    // Starts the process. `completion` runs once on the services loop: after the process
    // ended and its captured streams reached their end, or with the error that kept it from
    // starting. Children start in a process group of their own with default signal handling
    // and no descriptor of the daemon's beyond the three standard ones.
    virtual void launch(ProcessRequest request, Completion completion) = 0;

    // Calls `onExit` once on the services loop when the process `pid` (any process, not only a
    // child) has ended. Fails when there is no such process.
    virtual std::expected<std::unique_ptr<ProcessWatch>, std::error_code>
    watchExit(pid_t pid, std::function<void()> onExit) = 0;

    // Starts the process and blocks the calling thread until `launch` completes. Must not be
    // called on the services loop's thread (it fails with resource_deadlock_would_occur there).
    ProcessOutcome run(ProcessRequest request);

protected:
    // Whether the calling thread is the one that runs completions.
    virtual bool isCompletionThread() const = 0;
};

} // namespace orv::platform
