#pragma once
// Process and file plumbing shared by the media key tests: temp directories, fake tools,
// child processes started with their own environment and stopped by PID.

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"
#include "WaitUntil.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace orv::test::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orv::test::readFile;
using orv::test::TemporaryDirectory;
using orv::test::waitUntil;

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bool isExecutable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// name -> value; std::nullopt removes the variable.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// The current environment with `overrides` applied, as storage plus a pointer array.
class Environment {
public:
    explicit Environment(const EnvOverrides& overrides) {
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            auto name = text.substr(0, text.find('='));
            if (!overrides.contains(name))
                entries_.push_back(text);
        }
        for (const auto& [name, value] : overrides) {
            if (value)
                entries_.push_back(name + "=" + *value);
        }
        for (auto& entry : entries_)
            pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

struct SpawnOptions {
    EnvOverrides env;
    std::string stdoutFile; // empty: inherit
    std::string stderrFile; // empty: inherit
    int extraFd = -1;       // given to the child as fd 3
};

// Starts a program; returns its PID or -1 (with the reason in errno).
inline pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args,
                          const SpawnOptions& options = {}) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Environment env(options.env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.stdoutFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (!options.stderrFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (options.extraFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.extraFd, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env.get());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Stops a child of this process by PID: SIGTERM, then SIGKILL if it does not end.
inline void stopProcess(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// A started process that is stopped by PID when the guard goes away.
class ChildGuard {
public:
    ChildGuard() = default;
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() { stop(); }
    ChildGuard(ChildGuard&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ChildGuard& operator=(ChildGuard&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    pid_t pid() const { return pid_; }
    bool running() const {
        if (pid_ <= 0)
            return false;
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void stop() {
        stopProcess(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct RunResult {
    int status = -1; // exit code, 128 + signal, or -1 when it could not be started
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after `timeout`), collecting stdout and stderr apart.
inline RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                            const EnvOverrides& envOverrides = {},
                            std::chrono::milliseconds timeout = 60s) {
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Environment env(envOverrides);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.err = std::strerror(rc);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (killed) {
        ADD_FAILURE() << path << " did not finish within " << timeout.count() << " ms";
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

// A private session bus on a unix socket in `directory`, run as our own child (no --fork)
// so its PID is ours to stop. Ready once it has printed its address.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::string& directory)
        : socketPath_(directory + "/bus"), address_("unix:path=" + socketPath_) {}
    ~PrivateSessionBus() { process_.stop(); }

    // Returns an empty text on success, else the reason.
    std::string start() {
        if (!isExecutable("/usr/bin/dbus-daemon"))
            return "dbus-daemon is not installed";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::strerror(errno);
        SpawnOptions options;
        options.extraFd = fds[1];
        pid_t pid = spawnProcess(
            "/usr/bin/dbus-daemon",
            {"--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address=3"},
            options);
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return std::string("cannot start dbus-daemon: ") + std::strerror(errno);
        }
        process_ = ChildGuard(pid);
        // The address line appears once the bus listens.
        std::string line;
        pollfd pfd{fds[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            char buffer[256];
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos)
            return "dbus-daemon did not become ready";
        return {};
    }

    const std::string& address() const { return address_; }
    pid_t pid() const { return process_.pid(); }

private:
    std::string socketPath_;
    std::string address_;
    ChildGuard process_;
};

// The orv-helper built with these tests, and the adapter bundle laid out beside it.
inline std::string helperPath() {
    return ORV_HELPER_BINARY;
}
inline std::string builtAdapterDirectory() {
    return (fs::path(helperPath()).parent_path() / "MediaRemoteAdapter").string();
}

} // namespace orv::test::media
