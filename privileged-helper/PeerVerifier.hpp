// Decides whether the process at the other end of a connection may use the helper: it must run
// as root or as a member of the admin group, and it must be running the installed settings
// client. Everything is taken from the kernel's record of the connection (SO_PEERCRED,
// SO_PEERGROUPS) and from a pidfd of the peer, so that a process ID reused by another program
// between the connection and the check is noticed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace orv::privileged {

class PeerVerifier {
public:
    // `adminGroup` empty: only root is an administrator (the group does not exist here).
    // `usePeerPidfd` false skips SO_PEERPIDFD and takes the fallback that older kernels need.
    PeerVerifier(std::filesystem::path clientPath, std::optional<gid_t> adminGroup,
                 bool usePeerPidfd = true);

    // `acceptedAt` is CLOCK_BOOTTIME read right after accept(): the peer must have started
    // before it.
    bool accepts(int connection, std::chrono::nanoseconds acceptedAt) const;

    // CLOCK_BOOTTIME now.
    static std::chrono::nanoseconds bootTime();

private:
    bool isAdministrator(int connection, uid_t uid, gid_t gid) const;
    bool runsSettingsClient(pid_t pid) const;

    std::filesystem::path clientPath_;
    std::optional<gid_t> adminGroup_;
    bool usePeerPidfd_;
};

} // namespace orv::privileged
