#include "BundleReader.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::privileged {

namespace fs = std::filesystem;

namespace {

// What a copy keeps of the permission bits: no write for group and others, no set-user-ID,
// set-group-ID or sticky bit.
constexpr mode_t keptPermissions = 0755;

std::unexpected<HelperErrorRecord> untrusted(const fs::path& path, const std::string& reason) {
    return std::unexpected(
        makeHelperError(HelperErrorCode::missingResource,
                        "Untrusted bundled resource: " + path.string() + " (" + reason + ")"));
}

std::unexpected<HelperErrorRecord> failure(int errnoValue, const fs::path& path) {
    return std::unexpected(posixError(errnoValue, path.string()));
}

std::string ownerName(uid_t uid) {
    return uid == 0 ? std::string("root") : "uid " + std::to_string(uid);
}

// Whether an entry may go into the root daemon's installation: owned by the trusted owner and,
// unless a symbolic link (whose own bits mean nothing), not writable by group or others.
HelperResult trusted(const struct stat& status, uid_t owner, const fs::path& path) {
    if (status.st_uid != owner) {
        return untrusted(path, "owned by uid " + std::to_string(status.st_uid) + ", not by " +
                                   ownerName(owner));
    }
    if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return untrusted(path, "writable by group or others");
    }
    return {};
}

// Opens the directory `name` in `parent` without following a symbolic link, and checks it.
std::expected<Descriptor, HelperErrorRecord>
openTrustedDirectory(int parent, const std::string& name, uid_t owner, const fs::path& path) {
    Descriptor directory(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        const int error = errno;
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            return untrusted(path, "a symbolic link");
        }
        return failure(error, path);
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        return failure(errno, path);
    }
    if (auto checked = trusted(status, owner, path); !checked) {
        return std::unexpected(checked.error());
    }
    return directory;
}

HelperResult writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(errno, path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Where a copy of an entry goes: `name` in the open directory `directory`.
struct Destination {
    int directory;
    std::string name;
    fs::path path;
};

// Walks one item of the bundle, checking every entry and copying it when there is a
// destination.
class ItemWalker {
public:
    ItemWalker(uid_t owner, fs::path itemPath) : owner_(owner), itemPath_(std::move(itemPath)) {}

    HelperResult item(int parent, const std::string& name, ItemKind kind,
                      const Destination* destination) {
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return failure(errno, itemPath_);
        }
        if (S_ISLNK(status.st_mode)) {
            return untrusted(itemPath_, "a symbolic link");
        }
        if (kind == ItemKind::file && !S_ISREG(status.st_mode)) {
            return untrusted(itemPath_, "not a regular file");
        }
        if (kind == ItemKind::directory && !S_ISDIR(status.st_mode)) {
            return untrusted(itemPath_, "not a directory");
        }
        return entry(parent, name, itemPath_, "", destination, true);
    }

private:
    // Any entry: `relative` is its path from the item's top (empty for the top itself).
    HelperResult entry(int parent, const std::string& name, const fs::path& path,
                       const std::string& relative, const Destination* destination, bool top) {
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return failure(errno, path);
        }
        if (S_ISLNK(status.st_mode)) {
            return link(parent, name, status, path, relative, destination);
        }
        if (S_ISDIR(status.st_mode)) {
            auto opened = openTrustedDirectory(parent, name, owner_, path);
            if (!opened) {
                return std::unexpected(opened.error());
            }
            return directory(std::move(*opened), path, relative, destination, top);
        }
        if (S_ISREG(status.st_mode)) {
            return file(parent, name, path, destination);
        }
        return untrusted(path, "not a regular file, directory or symbolic link");
    }

    HelperResult file(int parent, const std::string& name, const fs::path& path,
                      const Destination* destination) {
        const Descriptor in(::openat(parent, name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in.valid()) {
            return failure(errno, path);
        }
        // The checks apply to what was opened, the very file that is read.
        struct stat status {};
        if (::fstat(in.get(), &status) != 0) {
            return failure(errno, path);
        }
        if (!S_ISREG(status.st_mode)) {
            return untrusted(path, "not a regular file");
        }
        if (auto checked = trusted(status, owner_, path); !checked) {
            return checked;
        }
        if (destination == nullptr) {
            return {};
        }
        Descriptor out(::openat(destination->directory, destination->name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) {
            return failure(errno, destination->path);
        }
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return failure(errno, path);
            }
            if (n == 0) {
                break;
            }
            if (auto written =
                    writeAll(out.get(), buffer, static_cast<std::size_t>(n), destination->path);
                !written) {
                return written;
            }
        }
        if (::fchmod(out.get(), status.st_mode & keptPermissions) != 0 || out.close() != 0) {
            return failure(errno, destination->path);
        }
        return {};
    }

    HelperResult directory(Descriptor in, const fs::path& path, const std::string& relative,
                           const Destination* destination, bool top) {
        struct stat status {};
        if (::fstat(in.get(), &status) != 0) {
            return failure(errno, path);
        }
        if (top) {
            root_ = in.get(); // links inside are resolved beneath it
        }
        Descriptor out;
        if (destination != nullptr) {
            if (::mkdirat(destination->directory, destination->name.c_str(), 0700) != 0) {
                return failure(errno, destination->path);
            }
            out.reset(::openat(destination->directory, destination->name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!out.valid()) {
                return failure(errno, destination->path);
            }
        }
        const int listing = ::openat(in.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
        if (entries == nullptr) {
            const int error = errno;
            if (listing >= 0) {
                ::close(listing);
            }
            return failure(error, path);
        }
        HelperResult result;
        for (;;) {
            errno = 0;
            const dirent* found = ::readdir(entries);
            if (found == nullptr) {
                if (errno != 0) {
                    result = failure(errno, path);
                }
                break;
            }
            const std::string name = found->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string inner = relative.empty() ? name : relative + "/" + name;
            if (destination != nullptr) {
                const Destination next{out.get(), name, destination->path / name};
                result = entry(in.get(), name, path / name, inner, &next, false);
            } else {
                result = entry(in.get(), name, path / name, inner, nullptr, false);
            }
            if (!result) {
                break;
            }
        }
        ::closedir(entries);
        if (!result) {
            return result;
        }
        if (destination != nullptr && ::fchmod(out.get(), status.st_mode & keptPermissions) != 0) {
            return failure(errno, destination->path);
        }
        return {};
    }

    HelperResult link(int parent, const std::string& name, const struct stat& status,
                      const fs::path& path, const std::string& relative,
                      const Destination* destination) {
        if (auto checked = trusted(status, owner_, path); !checked) {
            return checked;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (length < 0) {
            return failure(errno, path);
        }
        target.resize(static_cast<std::size_t>(length));
        switch (whereLinkLeads(relative)) {
        case LinkEnd::inside:
            break;
        case LinkEnd::outside:
            return untrusted(path, "a symbolic link to " + target + ", outside " +
                                       itemPath_.filename().string());
        case LinkEnd::nowhere:
            return untrusted(path, "a symbolic link to " + target + ", which is not there");
        }
        if (destination != nullptr &&
            ::symlinkat(target.c_str(), destination->directory, destination->name.c_str()) != 0) {
            return failure(errno, destination->path);
        }
        return {};
    }

    enum class LinkEnd { inside, outside, nowhere };

    // Where the link at `relative` (from the item's top) ends, resolved one name at a time as
    // the kernel would, through further links, but never above the item's top: an absolute
    // target or a ".." past the top is outside. The tree is root's alone (checked on the way
    // in), so nothing changes under this walk.
    LinkEnd whereLinkLeads(const std::string& relative) const {
        std::vector<std::string> remaining;
        auto prepend = [&](std::string_view path) {
            std::vector<std::string> names;
            while (!path.empty()) {
                const auto slash = path.find('/');
                names.emplace_back(path.substr(0, slash));
                path =
                    slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
            }
            remaining.insert(remaining.begin(), names.begin(), names.end());
        };
        prepend(relative);
        std::vector<std::string> directory; // real directories from the top, no links
        for (int links = 0; !remaining.empty();) {
            const std::string name = remaining.front();
            remaining.erase(remaining.begin());
            if (name.empty() || name == ".") {
                continue;
            }
            if (name == "..") {
                if (directory.empty()) {
                    return LinkEnd::outside;
                }
                directory.pop_back();
                continue;
            }
            std::string at;
            for (const auto& part : directory) {
                at += part + "/";
            }
            at += name;
            struct stat status {};
            if (::fstatat(root_, at.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return LinkEnd::nowhere;
            }
            if (S_ISLNK(status.st_mode)) {
                if (++links > maximumLinks) {
                    return LinkEnd::nowhere; // a loop
                }
                std::string target(PATH_MAX, '\0');
                const ssize_t length =
                    ::readlinkat(root_, at.c_str(), target.data(), target.size());
                if (length <= 0) {
                    return LinkEnd::nowhere;
                }
                target.resize(static_cast<std::size_t>(length));
                if (target.front() == '/') {
                    return LinkEnd::outside;
                }
                prepend(target);
                continue;
            }
            if (!S_ISDIR(status.st_mode) && !remaining.empty()) {
                return LinkEnd::nowhere; // a name below a file
            }
            directory.push_back(name);
        }
        return LinkEnd::inside;
    }

    // As many links as the kernel follows in one path.
    static constexpr int maximumLinks = 40;

    uid_t owner_;
    fs::path itemPath_;
    int root_ = -1;
};

} // namespace

std::expected<BundleReader, HelperErrorRecord> BundleReader::open(const fs::path& bundle,
                                                                  uid_t trustedOwner) {
    const fs::path normal = bundle.lexically_normal();
    Descriptor directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return failure(errno, "/");
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        return failure(errno, "/");
    }
    if (auto checked = trusted(status, trustedOwner, "/"); !checked) {
        return std::unexpected(checked.error());
    }
    fs::path walked = "/";
    for (const auto& component : normal.relative_path()) {
        if (component.empty()) {
            continue; // a trailing slash
        }
        walked /= component;
        auto next = openTrustedDirectory(directory.get(), component.string(), trustedOwner, walked);
        if (!next) {
            if (next.error().domain == HelperProtocol::posixErrorDomain &&
                next.error().code == ENOENT) {
                return std::unexpected(
                    makeHelperError(HelperErrorCode::missingResource,
                                    "The bundle path does not exist: " + normal.string()));
            }
            return std::unexpected(next.error());
        }
        directory = std::move(*next);
    }
    return BundleReader(std::move(directory), walked, trustedOwner);
}

bool BundleReader::has(const fs::path& item) const {
    Descriptor directory(::openat(bundle_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const fs::path parent = item.parent_path();
    for (const auto& component : parent) {
        struct stat status {};
        if (::fstatat(directory.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISLNK(status.st_mode)) {
            return true; // something is there; the check says what is wrong with it
        }
        directory.reset(::openat(directory.get(), component.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory.valid()) {
            return false;
        }
    }
    struct stat status {};
    return ::fstatat(directory.get(), item.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

HelperResult BundleReader::check(const fs::path& item, ItemKind kind) const {
    return walk(item, kind, nullptr);
}

HelperResult BundleReader::copy(const fs::path& item, ItemKind kind,
                                const fs::path& destination) const {
    return walk(item, kind, &destination);
}

HelperResult BundleReader::walk(const fs::path& item, ItemKind kind,
                                const fs::path* destination) const {
    Descriptor directory(::openat(bundle_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return failure(errno, path_);
    }
    fs::path walked = path_;
    for (const auto& component : item.parent_path()) {
        walked /= component;
        auto next =
            openTrustedDirectory(directory.get(), component.string(), trustedOwner_, walked);
        if (!next) {
            return std::unexpected(next.error());
        }
        directory = std::move(*next);
    }
    ItemWalker walker(trustedOwner_, path_ / item);
    if (destination == nullptr) {
        return walker.item(directory.get(), item.filename().string(), kind, nullptr);
    }
    const Descriptor target(
        ::open(destination->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.valid()) {
        return failure(errno, destination->parent_path());
    }
    const Destination where{target.get(), destination->filename().string(), *destination};
    return walker.item(directory.get(), item.filename().string(), kind, &where);
}

} // namespace orv::privileged
