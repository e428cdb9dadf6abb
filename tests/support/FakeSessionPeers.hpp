#pragma once

// Plumbing for tests that run the helper or stand in for a desktop session: child processes
// stopped by PID, private D-Bus daemons and the fake peers (tests/helper/fake_*.py).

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
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orv::helper::test {

using namespace std::chrono_literals;

using orv::test::readFile;
using orv::test::TemporaryDirectory;
using orv::test::waitUntil;

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// A descriptor handed to a child under a number of its own.
struct InheritedDescriptor {
    int fd;     // in this process (any flags)
    int target; // in the child; must differ from fd
};

// A child process with its own environment; standard output and error go to
// files, and `inherited` descriptors are passed on. Whatever is still running at
// destruction is killed by its PID.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& stdoutPath,
                 const std::string& stderrPath,
                 const std::vector<InheritedDescriptor>& inherited = {}) {
        for (const InheritedDescriptor& descriptor : inherited) {
            if (descriptor.fd == descriptor.target) {
                throw std::invalid_argument("an inherited descriptor needs a number of its own");
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (const InheritedDescriptor& descriptor : inherited) {
            // dup2 leaves the copy open across exec.
            posix_spawn_file_actions_adddup2(&actions, descriptor.fd, descriptor.target);
        }
        // A fresh signal state: the test runner's dispositions are not the
        // program's business.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int error =
            ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void signal(int signalNumber) const {
        if (!status_) {
            ::kill(pid_, signalNumber);
        }
    }

    // The wait status once the process ended within the time, else nothing.
    std::optional<int> waitFor(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    bool running() { return !waitFor(0ms); }

    // Exit code of a process that ended normally, else -1 (also when it is
    // still running after the time).
    int exitCode(std::chrono::milliseconds timeout) {
        const auto status = waitFor(timeout);
        if (!status || !WIFEXITED(*status)) {
            return -1;
        }
        return WEXITSTATUS(*status);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// True once the process catches the signal (its handler is installed), read
// from the SigCgt mask of /proc/PID/status.
inline bool catchesSignal(pid_t pid, int signalNumber) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signalNumber - 1)) & 1ULL;
        }
    }
    return false;
}

inline bool canConnect(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline constexpr const char* python = "/usr/bin/python3";

// Why the D-Bus based tests cannot run here, or empty when they can.
inline std::string busTestsUnavailableReason() {
    static const std::string reason = [] {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            return std::string("dbus-daemon is not installed (package dbus-daemon)");
        }
        if (::access(python, X_OK) != 0) {
            return std::string("/usr/bin/python3 is not installed");
        }
        const std::string check =
            std::string(python) +
            " -c 'import dbus, dbus.service, dbus.mainloop.glib; from gi.repository import GLib'"
            " >/dev/null 2>&1";
        if (std::system(check.c_str()) != 0) {
            return std::string("python3-dbus or python3-gi is missing");
        }
        return std::string();
    }();
    return reason;
}

// A private D-Bus daemon of its own with a minimal configuration: every user
// may connect, everyone may own and call anything, and nothing is ever
// activated, so no real service can be started by a test's call. It listens
// on `socketPath` (default: NAME.socket in the directory).
class PrivateBus {
public:
    PrivateBus(const TemporaryDirectory& dir, const std::string& name, std::string socketPath = {})
        : socket_(socketPath.empty() ? dir.file(name + ".socket") : std::move(socketPath)),
          config_(dir.file(name + ".conf")) {
        writeFile(
            config_,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" +
                socket_ +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
        daemon_.emplace(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--config-file=" + config_, "--nofork", "--nopidfile"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir.file(name + ".out"),
            dir.file(name + ".err"));
        ready_ = waitUntil([&] { return canConnect(socket_) || !daemon_->running(); }, 10s) &&
                 daemon_->running();
    }
    ~PrivateBus() {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->waitFor(5s);
        }
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_; }

private:
    std::string socket_;
    std::string config_;
    std::optional<ChildProcess> daemon_;
    bool ready_ = false;
};

// One of the python fake peers (fake_logind.py, fake_screensaver.py) on a
// bus; its calls are logged one per line.
class FakePeer {
public:
    FakePeer(const TemporaryDirectory& dir, const std::string& script,
             const std::string& busAddress, const std::string& name)
        : log_(dir.file(name + ".log")) {
        writeFile(log_, "");
        process_.emplace(python,
                         std::vector<std::string>{std::string(ORV_HELPER_TEST_DIR) + "/" + script,
                                                  busAddress, log_, dir.path()},
                         std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir.file(name + ".out"),
                         dir.file(name + ".err"));
        ready_ =
            waitUntil([&] { return contains(lines(), "READY") || !process_->running(); }, 15s) &&
            process_->running();
    }
    ~FakePeer() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->waitFor(5s);
        }
    }

    bool ready() const { return ready_; }
    std::vector<std::string> lines() const { return readLines(log_); }
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
        return waitUntil([&] { return contains(lines(), line); }, timeout);
    }

private:
    std::string log_;
    std::optional<ChildProcess> process_;
    bool ready_ = false;
};

// A private system bus with a fake logind and a private session bus with a fake screen
// saver, started fresh for every test; skips when the bus tools are missing.
class FakeSessionPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = busTestsUnavailableReason(); !reason.empty()) {
            GTEST_SKIP() << "bus tests skipped: " << reason;
        }
        systemBus_.emplace(dir_, "system");
        sessionBus_.emplace(dir_, "session");
        ASSERT_TRUE(systemBus_->ready() && sessionBus_->ready())
            << "private dbus-daemon did not start";
        logind_.emplace(dir_, "fake_logind.py", systemBus_->address(), "logind");
        screenSaver_.emplace(dir_, "fake_screensaver.py", sessionBus_->address(), "screensaver");
        ASSERT_TRUE(logind_->ready()) << readFile(dir_.file("logind.err"));
        ASSERT_TRUE(screenSaver_->ready()) << readFile(dir_.file("screensaver.err"));
    }

    TemporaryDirectory dir_;
    std::optional<PrivateBus> systemBus_;
    std::optional<PrivateBus> sessionBus_;
    std::optional<FakePeer> logind_;
    std::optional<FakePeer> screenSaver_;
};

} // namespace orv::helper::test
