// The helper's listening socket: the one systemd hands over (socket activation), or one the
// helper binds itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orv::privileged {

class ListeningSocket {
public:
    // The socket passed by systemd (LISTEN_PID is this process, LISTEN_FDS at least 1; the
    // first one is used, any others are closed), or no value when the process was not started
    // that way. An error when the passed descriptor is not a listening Unix stream socket.
    static std::expected<std::optional<ListeningSocket>, std::string> fromSystemd();

    // Binds `path` (its directory created when missing): owner root, group `group`, mode 0660.
    // A stale socket left at the path is replaced; one that somebody still listens on is an
    // error, as is anything else at the path.
    static std::expected<ListeningSocket, std::string> bind(const std::filesystem::path& path,
                                                            gid_t group);

    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&&) = delete;
    ListeningSocket(const ListeningSocket&) = delete;
    // Closes the socket; a socket the helper bound itself is removed from the file system.
    ~ListeningSocket();

    int fd() const { return fd_; }
    // Removes a socket file this process bound, while it is still the one it made.
    void removeOwnFile();

private:
    ListeningSocket(int fd, std::optional<std::filesystem::path> ownPath, ino_t inode);

    int fd_;
    std::optional<std::filesystem::path> ownPath_;
    ino_t inode_;
};

} // namespace orv::privileged
