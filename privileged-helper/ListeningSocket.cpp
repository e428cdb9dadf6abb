/*
 * Supplies the helper's listening Unix socket, either from systemd socket activation or by binding
 * a path itself. Only a socket the helper bound keeps `ownPath_` and the inode it created. The
 * destructor closes the descriptor and then calls `removeOwnFile`, which unlinks the path only
 * while it still holds that same socket inode. Moving a socket clears the source, so exactly one
 * object closes and unlinks.
 */
#include "ListeningSocket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orv::privileged {

namespace {

constexpr int firstPassedDescriptor = 3; // SD_LISTEN_FDS_START

std::string errnoText(int errnoValue) {
    return std::system_category().message(errnoValue);
}

// Gives no value when the variable is unset, empty, out of range for long, or has trailing text;
// "12x", for example, gives none.
std::optional<long> environmentNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// The checks short-circuit in order: a stream socket, then in listening state, then bound in the
// AF_UNIX family.
bool isListeningUnixStream(int fd) {
    int type = 0;
    int listening = 0;
    sockaddr_storage address{};
    socklen_t typeLength = sizeof type;
    socklen_t listeningLength = sizeof listening;
    socklen_t addressLength = sizeof address;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
           ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLength) == 0 &&
           listening != 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
           address.ss_family == AF_UNIX;
}

// `sun_path` needs room for the terminating NUL, so a path exactly as long as the array is
// refused; `memcpy` copies the terminator too.
std::optional<sockaddr_un> unixAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

} // namespace

ListeningSocket::ListeningSocket(int fd, std::optional<std::filesystem::path> ownPath, ino_t inode)
    : fd_(fd), ownPath_(std::move(ownPath)), inode_(inode) {}

// The source is left with fd -1 and no path, so its destructor neither closes nor unlinks
// anything.
ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(other.fd_), ownPath_(std::move(other.ownPath_)), inode_(other.inode_) {
    other.fd_ = -1;
    other.ownPath_.reset();
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    removeOwnFile();
}

// The inode check keeps this from deleting a socket that another process bound at the same path
// later. Resetting `ownPath_` makes later calls, including the destructor's, do nothing.
void ListeningSocket::removeOwnFile() {
    if (ownPath_) {
        struct stat status {};
        if (::lstat(ownPath_->c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
            status.st_ino == inode_) {
            ::unlink(ownPath_->c_str());
        }
        ownPath_.reset();
    }
}

std::expected<std::optional<ListeningSocket>, std::string> ListeningSocket::fromSystemd() {
    const auto pid = environmentNumber("LISTEN_PID");
    const auto count = environmentNumber("LISTEN_FDS");
    // A different LISTEN_PID means the variables were meant for another process, for example a
    // parent, and are ignored.
    if (!pid || !count || *pid != ::getpid() || *count < 1) {
        return std::nullopt;
    }
    // Children must not believe the sockets were meant for them.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // With LISTEN_FDS=3, descriptors 4 and 5 are closed and 3 is kept.
    for (long extra = 1; extra < *count; ++extra) {
        ::close(firstPassedDescriptor + static_cast<int>(extra));
    }
    const int fd = firstPassedDescriptor;
    if (!isListeningUnixStream(fd)) {
        return std::unexpected(
            "the socket passed by systemd is not a listening Unix stream socket");
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ListeningSocket(fd, std::nullopt, 0);
}

std::expected<ListeningSocket, std::string> ListeningSocket::bind(const std::filesystem::path& path,
                                                                  gid_t group) {
    const auto address = unixAddress(path);
    if (!address) {
        return std::unexpected("socket path too long: " + path.string());
    }
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return std::unexpected("cannot create " + path.parent_path().string() + ": " +
                               error.message());
    }

    struct stat existing {};
    // A socket file already at the path is probed with a connect: success means a live listener,
    // while refusal means a stale file, which is unlinked before binding. If the probe socket
    // cannot even be created, the file counts as not in use.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return std::unexpected(path.string() + " exists and is not a socket");
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool inUse =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (inUse) {
            return std::unexpected("another helper already listens on " + path.string());
        }
        ::unlink(path.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected("socket: " + errnoText(errno));
    }
    // Created readable by root only; opened to the group only once it belongs to the group.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    // Saved before `umask` runs so the bind error message reports the bind failure's errno.
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        return std::unexpected("cannot bind " + path.string() + ": " + errnoText(bindErrno));
    }
    struct stat created {};
    // Ownership moves to root and `group` before the mode is widened to 0660. The `lstat` records
    // the inode that `removeOwnFile` later checks. Any failure in this chain closes the descriptor
    // and unlinks the new file.
    if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
        ::lstat(path.c_str(), &created) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int failed = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected("cannot set up " + path.string() + ": " + errnoText(failed));
    }
    return ListeningSocket(fd, path, created.st_ino);
}

} // namespace orv::privileged
