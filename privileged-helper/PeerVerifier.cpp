#include "PeerVerifier.hpp"

#include "Descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77 // Linux 6.5
#endif

namespace orv::privileged {

namespace {

// The process ID a pidfd refers to, from /proc/self/fdinfo; -1 once the process has exited
// and been reaped, or when it cannot be told.
pid_t pidOfPidfd(int pidfd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pid:")) {
            return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
        }
    }
    return -1;
}

// Field 22 of /proc/PID/stat: start time in clock ticks after boot.
std::optional<unsigned long long> startTimeTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses; it ends at the last ')'.
    const auto close = content.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(content.substr(close + 1));
    std::string field;
    // Fields 3 to 21 come before the start time.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> cannot be used from C++.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool alive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

} // namespace

PeerVerifier::PeerVerifier(std::filesystem::path clientPath, std::optional<gid_t> adminGroup,
                           bool usePeerPidfd)
    : clientPath_(std::move(clientPath)), adminGroup_(adminGroup), usePeerPidfd_(usePeerPidfd) {}

std::chrono::nanoseconds PeerVerifier::bootTime() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool PeerVerifier::isAdministrator(int connection, uid_t uid, gid_t gid) const {
    if (uid == 0) {
        return true;
    }
    if (!adminGroup_) {
        return false;
    }
    if (gid == *adminGroup_) {
        return true;
    }
    // The supplementary groups the peer had when it connected. The kernel says how much room
    // a long list needs.
    std::vector<gid_t> groups(64);
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
        if (errno != ERANGE) {
            return false;
        }
        groups.resize(length / sizeof(gid_t));
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
            return false;
        }
    }
    groups.resize(length / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), *adminGroup_) != groups.end();
}

bool PeerVerifier::runsSettingsClient(pid_t pid) const {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(exe.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return false;
    }
    if (std::string_view(target, static_cast<std::size_t>(length)) != clientPath_.native()) {
        return false;
    }
    // The same file, not only the same name (the name says nothing about a file in another
    // mount namespace).
    struct stat running {};
    struct stat installed {};
    if (::stat(exe.c_str(), &running) != 0 || ::stat(clientPath_.c_str(), &installed) != 0) {
        return false;
    }
    return running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}

bool PeerVerifier::accepts(int connection, std::chrono::nanoseconds acceptedAt) const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0) {
        return false;
    }
    if (!isAdministrator(connection, credentials.uid, credentials.gid)) {
        return false;
    }

    // A pidfd pins the process: while it lives, its ID cannot be given to another one.
    int pidfd = -1;
    if (usePeerPidfd_) {
        socklen_t size = sizeof pidfd;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
            if (errno != ENOPROTOOPT && errno != EINVAL) {
                return false;
            }
            pidfd = -1;
        }
    }
    bool fromKernel = pidfd >= 0;
    if (!fromKernel) {
        // Older kernels: open a pidfd for the recorded ID, then make sure the process behind it
        // started before the connection was accepted; a process that took over a freed ID
        // would have started later.
        pidfd = openPidfd(credentials.pid);
    }
    Descriptor process(pidfd);
    if (!process.valid()) {
        return false;
    }
    if (fromKernel) {
        if (pidOfPidfd(process.get()) != credentials.pid) {
            return false;
        }
    } else {
        const auto started = startTimeTicks(credentials.pid);
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        if (!started || ticksPerSecond <= 0) {
            return false;
        }
        const auto acceptedTicks = static_cast<unsigned long long>(
            acceptedAt.count() / (1'000'000'000LL / ticksPerSecond));
        if (*started > acceptedTicks) {
            return false;
        }
    }
    if (!runsSettingsClient(credentials.pid)) {
        return false;
    }
    // Still the same process after the look at its executable: the ID was not reused while we
    // read /proc.
    return alive(process.get());
}

} // namespace orv::privileged
