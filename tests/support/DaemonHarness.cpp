#include "DaemonHarness.hpp"

#include "FileContents.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef ORV_DAEMON_PATH
#error "ORV_DAEMON_PATH must name the built orv-daemon"
#endif

namespace orv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* unsharePath = "/usr/bin/unshare";
constexpr const char* ipPath = "/sbin/ip";
constexpr const char* daemonLogDirectory = "/var/log/orvane-server";

// Runs inside the new namespaces: loopback up, the temporary log directory over the real
// one, the optional /run and host name, then the daemon (optionally with a listening socket
// already on its port).
constexpr const char* namespaceScript = R"(set -e
ip link set lo up
mkdir -p /var/log/orvane-server
mount --bind "$1" /var/log/orvane-server
port="$2"; run="$3"; host="$4"; mounts="$5"; shift 5
if [ -n "$run" ]; then
  mount --bind "$run" /run
fi
if [ -n "$host" ]; then
  hostname "$host"
  if [ -e /etc/machine-info ]; then mount --bind /dev/null /etc/machine-info; fi
fi
while [ "$mounts" -gt 0 ]; do
  if [ -d "$1" ]; then mkdir -p "$2"; fi
  mount --bind "$1" "$2"
  if [ -f "$1" ]; then cmp -s "$1" "$2"; fi
  shift 2; mounts=$((mounts - 1))
done
daemon="$1"; shift
if [ -n "$port" ]; then
  exec python3 -c 'import os, socket, sys
s = socket.socket()
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
s.set_inheritable(True)
os.execv(sys.argv[2], sys.argv[2:])' "$port" "$daemon" "$@"
fi
exec "$daemon" "$@"
)";

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

std::string keyPinOfCertificate(const fs::path& pem) {
    const std::string text = test::readFile(pem);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    X509_free(certificate);
    if (length <= 0) {
        return {};
    }
    const auto pin = KeyPin::ofSubjectPublicKeyInfo({der, static_cast<std::size_t>(length)}).text();
    OPENSSL_free(der);
    return pin;
}

bool isTlsCertificateLine(const std::string& message) {
    return message.starts_with("Made the machine CA for ") ||
           message.starts_with("Issued the TLS server certificate for ") ||
           message.starts_with("Reloading the TLS certificate (");
}

std::vector<std::string> withoutTlsCertificateLines(std::vector<std::string> messages) {
    std::erase_if(messages, isTlsCertificateLine);
    return messages;
}

CommandResult runCommand(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> argv = arguments;
    auto argvPointers = pointers(argv);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        ::execvp(argvPointers[0], argvPointers.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    CommandResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::string> DaemonProcess::unavailableReason() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) {
            return "needs root for private mount and network namespaces";
        }
        for (const char* tool :
             {unsharePath, "/usr/bin/nsenter", "/usr/bin/curl", "/usr/bin/python3"}) {
            if (::access(tool, X_OK) != 0) {
                return std::string(tool) + " is missing";
            }
        }
        const auto probe =
            runCommand({unsharePath, "--mount", "--net", "--propagation", "private", "--",
                        "/bin/sh", "-c", "ip link set lo up && mount --bind /tmp /tmp"});
        if (probe.exitCode != 0) {
            return "cannot create private mount and network namespaces here (unshare failed)";
        }
        return std::nullopt;
    }();
    return reason;
}

DaemonProcess::DaemonProcess(const fs::path& base, DaemonOptions options)
    : base_(base), logDirectory_(base / "logs") {
    fs::create_directories(logDirectory_);
    const fs::path workingDirectory =
        options.workingDirectory.empty() ? base : options.workingDirectory;

    std::map<std::string, std::string> environment{
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        // The advertiser (when present) must never publish on the machine's network.
        {"ORV_MDNS_DISABLED", "1"},
        // The machine CA and its certificate go into the test's directory, never into the
        // machine's /var/lib/orvane-server.
        {"ORV_STATE_DIR", (base / "state").string()},
    };
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ"}) {
        if (const char* value = std::getenv(name)) {
            environment[name] = value;
        }
    }
    for (auto& [name, value] : options.environment) {
        environment[name] = value;
    }
    stateDirectory_ = environment["ORV_STATE_DIR"];
    std::vector<std::string> envStrings;
    for (auto& [name, value] : environment) {
        envStrings.push_back(name + "=" + value);
    }

    std::vector<std::string> argv;
    if (!options.networkNamespace.empty()) {
        argv = {ipPath, "netns", "exec", options.networkNamespace, unsharePath, "--mount"};
    } else {
        argv = {unsharePath, "--mount", "--net"};
    }
    if (!options.hostName.empty()) {
        argv.push_back("--uts");
    }
    const std::vector<std::string> script{
        "--propagation",
        "private",
        "--",
        "/bin/sh",
        "-c",
        namespaceScript,
        "orv-e2e",
        logDirectory_.string(),
        options.occupiedPort ? std::to_string(*options.occupiedPort) : "",
        options.runDirectory.string(),
        options.hostName,
        std::to_string(options.bindMounts.size())};
    argv.insert(argv.end(), script.begin(), script.end());
    for (const auto& [source, target] : options.bindMounts) {
        argv.push_back(source.string());
        argv.push_back(target.string());
    }
    argv.push_back(ORV_DAEMON_PATH);
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());

    const std::string stdoutPath = (base / "stdout.txt").string();
    const std::string stderrPath = (base / "stderr.txt").string();
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envStrings);

    cpu_set_t cpuSet;
    CPU_ZERO(&cpuSet);
    for (int cpu : options.cpus) {
        CPU_SET(cpu, &cpuSet);
    }
    const std::string cgroupProcs = options.cgroupProcs.string();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(126);
        }
        if (!options.cpus.empty() && ::sched_setaffinity(0, sizeof cpuSet, &cpuSet) != 0) {
            ::_exit(125);
        }
        if (!cgroupProcs.empty()) {
            const int procs = ::open(cgroupProcs.c_str(), O_WRONLY);
            if (procs < 0 || ::write(procs, "0\n", 2) != 2) {
                ::_exit(124);
            }
            ::close(procs);
        }
        if (options.descriptorLimit) {
            const rlimit limit{options.descriptorLimit->first, options.descriptorLimit->second};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(123);
            }
        }
        int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (options.standardOutputBrokenPipe) {
            int fds[2];
            if (::pipe(fds) != 0) {
                ::_exit(122);
            }
            ::close(fds[0]); // nobody will ever read
            out = fds[1];
        }
        const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // ip, unshare, sh and python all exec, so this PID ends up being the daemon's.
        ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

CommandResult DaemonProcess::runInNetwork(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{
        "/usr/bin/nsenter", "--target", std::to_string(pid_),           "--net", "--",
        "/bin/sh",          "-c",       "exec \"$0\" \"$@\" </dev/null"};
    argv.insert(argv.end(), command.begin(), command.end());
    return runCommand(argv);
}

std::vector<std::string> DaemonProcess::logLines() const {
    return test::readLogLines(logDirectory_);
}

std::vector<std::string> DaemonProcess::logMessages() const {
    return test::readLogMessages(logDirectory_);
}

std::string DaemonProcess::standardError() const {
    return test::readFile(base_ / "stderr.txt");
}

bool DaemonProcess::waitForLogMessage(const std::string& prefix,
                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& message : logMessages()) {
            if (message.starts_with(prefix)) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || waitForExit(0ms).has_value()) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool DaemonProcess::waitUntilStarted(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    // The advertiser starts once the server listens; its first line ends the start-up.
    return waitForLogMessage("HTTP server listening", left()) && waitForLogMessage("mDNS ", left());
}

std::vector<std::string> DaemonProcess::threadNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::string name = test::readFile(it->path() / "comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.push_back(name);
    }
    return names;
}

long DaemonProcess::contextSwitches() const {
    long total = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::istringstream status(test::readFile(it->path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
    }
    return total;
}

void DaemonProcess::sendSignal(int signal) {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, signal);
        if (signal == SIGTERM || signal == SIGINT) {
            stopSignal_ = signal;
            stopSignalSent_ = std::chrono::steady_clock::now();
        }
    }
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's runtime now and then never hands a stop signal to the daemon's
        // handler (about one stop in a hundred on a loaded machine: the daemon sits idle in
        // its event loops, nothing pending in the kernel; never seen without the sanitizer).
        // Under it, a stop signal is repeated every five seconds while the daemon has not
        // logged its stop: until then a second one is only queued, after it the daemon's
        // signal handling is gone and the default action would end it.
        if (stopSignal_ != 0 && std::chrono::steady_clock::now() - stopSignalSent_ >= 5s) {
            const auto messages = logMessages();
            if (std::find(messages.begin(), messages.end(), "Orvane Server daemon stopped") ==
                messages.end()) {
                ::kill(pid_, stopSignal_);
            }
            stopSignalSent_ = std::chrono::steady_clock::now();
        }
#endif
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return exitStatus_;
}

HttpResult DaemonProcess::request(const std::string& method, std::uint16_t port,
                                  const std::string& path, const std::vector<std::string>& headers,
                                  const std::optional<std::string>& body, const std::string& host) {
    std::vector<std::string> argv{"/usr/bin/nsenter",
                                  "--target",
                                  std::to_string(pid_),
                                  "--net",
                                  "--",
                                  "/usr/bin/curl",
                                  "-s",
                                  "--max-time",
                                  "10",
                                  "-o",
                                  "-",
                                  "-w",
                                  "\n%{http_code}",
                                  "-X",
                                  method};
    for (const auto& header : headers) {
        argv.push_back("-H");
        argv.push_back(header);
    }
    const fs::path bodyFile = base_ / "request-body";
    if (body) {
        std::ofstream(bodyFile, std::ios::binary) << *body;
        argv.push_back("--data-binary");
        argv.push_back("@" + bodyFile.string());
    }
    const fs::path headerFile = base_ / "answer-headers";
    fs::remove(headerFile);
    argv.push_back("-D");
    argv.push_back(headerFile.string());
    argv.push_back("--globoff"); // brackets of an IPv6 address are no pattern
    argv.push_back("http://" + host + ":" + std::to_string(port) + path);
    const auto result = runCommand(argv);
    HttpResult http;
    const auto newline = result.output.rfind('\n');
    if (newline == std::string::npos) {
        return http;
    }
    http.body = result.output.substr(0, newline);
    http.status = std::atoi(result.output.c_str() + newline + 1);
    // Each answer's head in turn (an interim 100 Continue first): keep the last one's fields.
    std::ifstream dumped(headerFile);
    for (std::string line; std::getline(dumped, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.starts_with("HTTP/")) {
            http.headers.clear();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const auto value = line.find_first_not_of(" \t", colon + 1);
        http.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
    }
    return http;
}

std::string HttpResult::header(std::string_view name) const {
    const auto same = [name](const std::string& candidate) {
        return std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(),
                          [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    };
    for (const auto& [field, value] : headers) {
        if (same(field)) {
            return value;
        }
    }
    return {};
}

} // namespace orv::e2e
