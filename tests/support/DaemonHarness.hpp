// Runs the built orv-daemon the way the machine would, but fenced in: each daemon gets a
// private mount namespace, where a temporary directory is bind-mounted over the fixed log
// directory, and a private network namespace with only its own loopback, so that binding
// 0.0.0.0 (the daemon always does) exposes nothing and any port is free. Requests reach the
// daemon by running curl inside its network namespace (nsenter).
#pragma once

#include "TemporaryDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orv::e2e {

using test::TemporaryDirectory;

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output
};

// The log lines of a daemon's TLS certificate ("Made the machine CA for …", "Issued the TLS
// server certificate for …", "Reloading the TLS certificate (…)"), which name the host and
// dates; tests of other matters set them apart.
bool isTlsCertificateLine(const std::string& message);
std::vector<std::string> withoutTlsCertificateLines(std::vector<std::string> messages);

// The key pin (tlsfp, base64url) of the first certificate of a PEM file; empty when there is
// none.
std::string keyPinOfCertificate(const std::filesystem::path& pem);

// Runs a program (no shell) and collects its standard output and exit status.
CommandResult runCommand(const std::vector<std::string>& arguments);

struct HttpResult {
    int status = 0; // 0 when no answer arrived (connection refused, timeout)
    std::string body;
    // The final answer's header fields (name as sent, value without surrounding white space).
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first field of that name (any letter case); empty when there is none.
    std::string header(std::string_view name) const;
};

struct DaemonOptions {
    // Added to a minimal environment (PATH and the sanitizer settings of the test run).
    std::map<std::string, std::string> environment;
    // Working directory; the temporary base directory when empty.
    std::filesystem::path workingDirectory;
    // Command-line arguments after the program name.
    std::vector<std::string> arguments;
    // Bind and listen on this TCP port inside the namespace before the daemon starts, with the
    // socket handed down to the daemon, so that its own bind fails.
    std::optional<std::uint16_t> occupiedPort;
    // Runs the daemon on these CPUs only (its affinity mask); all of the test's when empty.
    std::vector<int> cpus;
    // A control group's "cgroup.procs" file that the daemon joins before it starts.
    std::filesystem::path cgroupProcs;
    // Run in this network namespace, made by the test (`ip netns exec`, which also shows that
    // namespace's interfaces under /sys), instead of a new one with only loopback.
    std::string networkNamespace;
    // Mounted over /run in the daemon's mount namespace: where the test's private system bus is.
    std::filesystem::path runDirectory;
    // The host name in a private UTS namespace, with /etc/machine-info hidden, so that the
    // computer name the daemon sees is this one.
    std::string hostName;
    // Files or directories (first) bind-mounted over paths of the machine (second) inside the
    // daemon's mount namespace, in this order; a missing target directory is created first.
    // The daemon does not start when a mount fails.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bindMounts;
    // Soft and hard limit of open descriptors the daemon starts with; inherited when empty.
    std::optional<std::pair<unsigned, unsigned>> descriptorLimit;
    // Standard output is a pipe whose reader has gone (a supervisor that died).
    bool standardOutputBrokenPipe = false;
};

class DaemonProcess {
public:
    // Empty when daemons can be run here; otherwise why not (for GTEST_SKIP).
    static std::optional<std::string> unavailableReason();

    // Starts the daemon. The log directory is `base`/logs, its state directory (the machine CA)
    // `base`/state unless the options name another ORV_STATE_DIR; standard output and error go
    // to `base`/stdout.txt and `base`/stderr.txt.
    DaemonProcess(const std::filesystem::path& base, DaemonOptions options);
    // Kills the daemon (SIGKILL, by its PID) if it still runs, and reaps it.
    ~DaemonProcess();

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& logDirectory() const { return logDirectory_; }
    // Its ORV_STATE_DIR: the machine CA is in its "tls".
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }

    // Runs a program inside the daemon's network namespace, standard input from /dev/null.
    CommandResult runInNetwork(const std::vector<std::string>& command) const;

    // Log messages so far, in file order, without their "[date time] " prefix.
    std::vector<std::string> logMessages() const;
    // Raw lines of the daemon's log files.
    std::vector<std::string> logLines() const;
    std::string standardError() const;

    // Waits until a log message starts with `prefix`; false if the daemon exits first or the
    // timeout passes.
    bool waitForLogMessage(const std::string& prefix, std::chrono::milliseconds timeout);
    // Waits until the daemon has written all of its start-up lines: the server's (one per
    // listening address) and the advertiser's first one ("mDNS advertising disabled" where the
    // harness turns it off), whichever comes last. A test that counts the lines of its own
    // requests waits for this, not for the first "HTTP server listening".
    bool waitUntilStarted(std::chrono::milliseconds timeout);

    void sendSignal(int signal);

    // The names of the daemon's threads right now (one entry per thread).
    std::vector<std::string> threadNames() const;
    // Voluntary plus involuntary context switches of all its threads so far.
    long contextSwitches() const;
    // The exit status once the daemon has exited (-1 when it died by a signal); empty when it
    // is still running after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    // One HTTP request to `host`:`port` (127.0.0.1 by default; an IPv6 address in brackets)
    // inside the daemon's network namespace, with a request body when `body` is given.
    HttpResult request(const std::string& method, std::uint16_t port, const std::string& path,
                       const std::vector<std::string>& headers = {},
                       const std::optional<std::string>& body = std::nullopt,
                       const std::string& host = "127.0.0.1");

private:
    std::filesystem::path base_;
    std::filesystem::path logDirectory_;
    std::filesystem::path stateDirectory_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exitStatus_ = -1;
    int stopSignal_ = 0; // the last SIGTERM or SIGINT sent, 0 before any
    std::chrono::steady_clock::time_point stopSignalSent_;
};

} // namespace orv::e2e
