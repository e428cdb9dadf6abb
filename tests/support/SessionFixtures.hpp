// Somebody at the screen, for binary-level tests of the routes that act in the console user's
// session: a real user account made for one test, and the files through which sd-login (and so
// the daemon) sees seat0's active session.
#pragma once

#include "DaemonHarness.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orv::e2e {

// What logind would show: nobody, or one active session "c7" on seat0. The three directories
// under `root` are what the daemon must find as /run/systemd/{seats,sessions,users}: `root` is
// mounted over them (mounts()), or is /run/systemd of a directory mounted over /run.
class FakeSeat {
public:
    explicit FakeSeat(std::filesystem::path root) : root_(std::move(root)) {
        for (const char* name : {"seats", "sessions", "users"}) {
            std::filesystem::create_directories(root_ / name);
        }
    }

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> mounts() const {
        return {{root_ / "seats", "/run/systemd/seats"},
                {root_ / "sessions", "/run/systemd/sessions"},
                {root_ / "users", "/run/systemd/users"}};
    }

    void showNobody() const { std::filesystem::remove(root_ / "seats" / "seat0"); }

    void showSession(uid_t uid, const std::string& user, const std::string& sessionClass) const {
        write(root_ / "sessions" / "c7", "UID=" + std::to_string(uid) + "\nUSER=" + user +
                                             "\nACTIVE=1\nSEAT=seat0\nCLASS=" + sessionClass +
                                             "\nTYPE=x11\nDISPLAY=:7\n");
        write(root_ / "users" / std::to_string(uid), "NAME=" + user + "\nSTATE=active\n");
        write(root_ / "seats" / "seat0", "ACTIVE=c7\nACTIVE_UID=" + std::to_string(uid) + "\n");
    }

private:
    static void write(const std::filesystem::path& path, const std::string& content) {
        std::ofstream(path, std::ios::trunc) << content;
    }

    std::filesystem::path root_;
};

// A user account (with a supplementary group of its own) made for one test and removed after.
class TestUser {
public:
    TestUser() : TestUser(uniqueSuffix()) {}
    ~TestUser() { remove(); }

    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

private:
    // The process ID and a count of the users this process made: unique per object.
    static std::string uniqueSuffix() {
        static std::atomic<int> made{0};
        return std::to_string(::getpid()) + "x" + std::to_string(made++);
    }

    explicit TestUser(const std::string& suffix) : name_("orvu" + suffix), group_("orvg" + suffix) {
        remove(); // left over from a crashed run with the same process ID
        runCommand({"/usr/sbin/groupadd", group_});
        runCommand({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "-G", group_, name_});
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            home_ = entry->pw_dir;
        }
        if (const group* entry = ::getgrnam(group_.c_str())) {
            supplementaryGid_ = entry->gr_gid;
        }
    }

public:
    // Why a test user cannot be made here; empty when it can.
    static std::string unavailableReason() {
        if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
            return "needs useradd and setpriv";
        }
        return {};
    }

    bool exists() const { return uid_ != 0 && supplementaryGid_ != 0; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    gid_t supplementaryGid() const { return supplementaryGid_; }
    const std::string& home() const { return home_; }

    // The words that run a program as this user (setpriv, as the daemon does it).
    std::vector<std::string> runAs() const {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                "--regid=" + std::to_string(gid_), "--init-groups", "--"};
    }

private:
    void remove() const {
        runCommand({"/usr/sbin/userdel", name_});
        runCommand({"/usr/sbin/groupdel", group_});
    }

    std::string name_;
    std::string group_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    gid_t supplementaryGid_ = 0;
    std::string home_;
};

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when there is no such process.
// A helper that the daemon started and that ended stays a zombie until PID 1 reaps it, so
// "ended" means 'Z' or gone.
inline char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return 0;
    }
    return text[close + 2];
}

inline bool processEnded(pid_t pid) {
    const char state = processState(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// The real user ID of a running process; -1 when unknown.
inline long processUid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

} // namespace orv::e2e
