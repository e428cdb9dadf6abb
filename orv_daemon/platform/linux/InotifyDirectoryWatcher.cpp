#include "platform/linux/InotifyDirectoryWatcher.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

// Everything that can change a file the client may care about.
constexpr std::uint32_t treeMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                   IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
// On the parent only the appearance of the watched directory matters.
constexpr std::uint32_t parentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Deep enough for any configuration tree, shallow enough that a pathological
// tree cannot exhaust the process's inotify watches.
constexpr std::size_t maximumTreeDepth = 16;

fs::path normalised(const fs::path& directory) {
    std::error_code ec;
    fs::path path = fs::absolute(directory, ec);
    if (ec) {
        path = directory;
    }
    path = path.lexically_normal();
    // "a/b/" normalises to "a/b/" with an empty file name; drop it so that the
    // parent and the name of the directory come out right.
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

bool isWithin(const fs::path& path, const fs::path& base) {
    auto [baseEnd, pathIt] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    (void)pathIt;
    return baseEnd == base.end();
}

std::error_code lastError() {
    return {errno, std::system_category()};
}

} // namespace

// The watcher's state, owned jointly by the watcher and the pending wait on the inotify
// descriptor. Touched only on the watcher's strand.
struct InotifyDirectoryWatcher::Impl : std::enable_shared_from_this<InotifyDirectoryWatcher::Impl> {
    using Batch = std::vector<fs::path>;
    using Descriptor = boost::asio::posix::stream_descriptor;

    Impl(const fs::path& directory, boost::asio::any_io_executor executor, BatchHandler handler)
        : root(normalised(directory)), descriptor(executor), handler(std::move(handler)) {}

    std::error_code open() {
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0)
            return lastError();
        boost::system::error_code assignError;
        descriptor.assign(inotifyFd, assignError);
        if (assignError) {
            ::close(inotifyFd);
            inotifyFd = -1;
            return assignError;
        }

        const fs::path parent = root.parent_path();
        if (!parent.empty() && parent != root) {
            parentWatch = ::inotify_add_watch(inotifyFd, parent.c_str(), parentMask);
        }

        Batch ignored;
        if (auto error = watchTree(root, false, ignored)) {
            // A directory that does not exist yet is fine while its parent is
            // watched: it is picked up when it is created.
            const bool missing = error == std::errc::no_such_file_or_directory ||
                                 error == std::errc::not_a_directory;
            if (!missing || parentWatch < 0) {
                close();
                return error;
            }
        }
        return {};
    }

    void close() noexcept {
        stopped = true;
        boost::system::error_code ignored;
        descriptor.close(ignored); // drops every watch with it; a pending wait ends aborted
        inotifyFd = -1;
        watches.clear();
        parentWatch = -1;
        rootWatch = -1;
        handler = nullptr;
    }

    void waitForEvents() {
        descriptor.async_wait(Descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  if (ec || self->stopped)
                                      return;
                                  self->readEvents();
                              });
    }

    void readEvents() {
        // Large enough for many events per read; what one wake-up finds becomes one batch.
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        Batch batch;
        for (;;) {
            const ssize_t count = ::read(inotifyFd, buffer.data(), buffer.size());
            if (count <= 0)
                break; // EAGAIN: drained; anything else ends this round
            handleEvents(buffer.data(), static_cast<std::size_t>(count), batch);
        }
        if (!batch.empty() && handler)
            handler(batch);
        if (!stopped)
            waitForEvents();
    }

    int addWatch(const fs::path& directory, bool followSymlink) {
        const std::uint32_t mask =
            treeMask | (followSymlink ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
        const int wd = ::inotify_add_watch(inotifyFd, directory.c_str(), mask);
        if (wd >= 0) {
            watches[wd] = directory;
        }
        return wd;
    }

    // Adds watches for `directory` and every directory below it. With
    // `reportEntries`, every entry found on the way is appended to `batch`.
    std::error_code watchTree(const fs::path& directory, bool reportEntries, Batch& batch) {
        // The watched directory itself may be a symbolic link to the real one;
        // links inside the tree are not followed, so the tree cannot loop.
        const bool isRoot = directory == root;
        const int wd = addWatch(directory, isRoot);
        if (wd < 0) {
            return lastError();
        }
        if (isRoot) {
            rootWatch = wd;
        }

        // Walk the tree after the watch exists, so that an entry created meanwhile
        // is either seen here or reported by the watch (possibly both).
        struct Pending {
            fs::path path;
            std::size_t depth;
        };
        std::vector<Pending> stack{{directory, 0}};
        while (!stack.empty()) {
            const Pending current = std::move(stack.back());
            stack.pop_back();
            std::error_code ec;
            for (fs::directory_iterator it(current.path, ec), end; !ec && it != end;
                 it.increment(ec)) {
                const fs::path& entry = it->path();
                if (reportEntries) {
                    batch.push_back(entry);
                }
                std::error_code typeError;
                if (it->is_directory(typeError) && !it->is_symlink(typeError) &&
                    current.depth + 1 < maximumTreeDepth) {
                    // A subdirectory that vanished meanwhile or that cannot be
                    // watched is skipped; the rest of the tree is still watched.
                    if (addWatch(entry, false) >= 0) {
                        stack.push_back({entry, current.depth + 1});
                    }
                }
            }
        }
        return {};
    }

    void unwatchTree(const fs::path& directory) {
        for (auto it = watches.begin(); it != watches.end();) {
            if (isWithin(it->second, directory)) {
                ::inotify_rm_watch(inotifyFd, it->first);
                if (it->first == rootWatch) {
                    rootWatch = -1;
                }
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rootLost(Batch& batch) {
        unwatchTree(root);
        rootWatch = -1;
        // The directory may already be back (removed and created again faster than
        // we read the events); then the parent's creation event may already have
        // been consumed, so pick it up here.
        std::error_code ec;
        if (fs::is_directory(root, ec)) {
            if (!watchTree(root, true, batch)) {
                batch.push_back(root);
            }
        }
    }

    void handleEvents(const char* buffer, std::size_t length, Batch& batch) {
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= length) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* namePointer = buffer + offset + sizeof(inotify_event);
            offset += sizeof(inotify_event) + event.len;
            const std::string name =
                event.len > 0 ? std::string(namePointer, ::strnlen(namePointer, event.len)) : "";

            if (event.mask & IN_Q_OVERFLOW) {
                // Events were lost. Report everything that exists now so a client
                // looking for its file reloads it; deletions cannot be recovered.
                for (const auto& [wd, path] : watches) {
                    std::error_code ec;
                    for (fs::directory_iterator it(path, ec), end; !ec && it != end;
                         it.increment(ec)) {
                        batch.push_back(it->path());
                    }
                }
                batch.push_back(root);
                continue;
            }

            if (event.wd == parentWatch && parentWatch >= 0) {
                if (event.mask & IN_IGNORED) {
                    // The parent itself is gone; resuming is no longer possible.
                    parentWatch = -1;
                    continue;
                }
                if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) &&
                    name == root.filename().native() && rootWatch < 0) {
                    if (!watchTree(root, true, batch)) {
                        batch.push_back(root);
                    }
                }
                continue;
            }

            const auto found = watches.find(event.wd);
            if (found == watches.end()) {
                continue; // a watch already removed; its last events are stale
            }
            const fs::path directory = found->second;
            const bool isRootWatch = event.wd == rootWatch;

            if (event.mask & IN_IGNORED) {
                watches.erase(found);
                if (isRootWatch) {
                    rootLost(batch);
                }
                continue;
            }
            if (event.mask & IN_MOVE_SELF) {
                // A watch follows the inode, so a directory renamed away would keep
                // reporting under its old path. Subdirectories are dealt with by
                // their parent's IN_MOVED_FROM; the root is dropped here.
                if (isRootWatch) {
                    batch.push_back(root);
                    rootLost(batch);
                }
                continue;
            }
            if (event.mask & IN_DELETE_SELF) {
                if (isRootWatch) {
                    batch.push_back(root);
                }
                continue; // IN_IGNORED follows
            }

            const fs::path path = name.empty() ? directory : directory / name;
            if ((event.mask & IN_ISDIR) && !name.empty()) {
                if (event.mask & IN_MOVED_FROM) {
                    unwatchTree(path);
                } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                    watchTree(path, true, batch);
                }
            }
            batch.push_back(path);
        }
    }

    fs::path root;
    Descriptor descriptor;
    BatchHandler handler;
    int inotifyFd = -1;
    int parentWatch = -1;
    int rootWatch = -1;
    bool stopped = false;
    std::unordered_map<int, fs::path> watches;
};

InotifyDirectoryWatcher::~InotifyDirectoryWatcher() {
    stop();
}

std::expected<void, std::error_code>
InotifyDirectoryWatcher::start(const fs::path& directory, boost::asio::any_io_executor executor,
                               BatchHandler batchHandler) {
    if (impl)
        return std::unexpected(std::make_error_code(std::errc::operation_in_progress));
    auto candidate =
        std::make_shared<Impl>(directory, std::move(executor), std::move(batchHandler));
    if (const auto failure = candidate->open())
        return std::unexpected(failure);
    candidate->waitForEvents();
    impl = std::move(candidate);
    return {};
}

void InotifyDirectoryWatcher::stop() {
    if (impl) {
        impl->close();
        impl.reset();
    }
}

std::unique_ptr<DirectoryWatcher> makeDirectoryWatcher() {
    return std::make_unique<InotifyDirectoryWatcher>();
}

} // namespace orv::platform
