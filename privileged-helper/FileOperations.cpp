#include "FileOperations.hpp"

#include "Descriptor.hpp"

#include <cerrno>
#include <climits>
#include <random>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::privileged::files {

namespace fs = std::filesystem;

namespace {

constexpr mode_t permissionBits = 0777;

std::unexpected<HelperErrorRecord> failure(int errnoValue, const fs::path& path) {
    return std::unexpected(posixError(errnoValue, path.string()));
}

std::unexpected<HelperErrorRecord> lastFailure(const fs::path& path) {
    return failure(errno, path);
}

HelperResult writeAll(int fd, std::string_view bytes, const fs::path& path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastFailure(path);
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

HelperResult copyRegularFile(const fs::path& source, const fs::path& destination, bool follow,
                             mode_t mode) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!in.valid()) {
        return lastFailure(source);
    }
    Descriptor out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) {
        return lastFailure(destination);
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastFailure(source);
        }
        if (n == 0) {
            break;
        }
        if (auto written = writeAll(
                out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), destination);
            !written) {
            return written;
        }
    }
    // The umask may have narrowed the mode given to open.
    if (::fchmod(out.get(), mode) != 0) {
        return lastFailure(destination);
    }
    if (out.close() != 0) {
        return lastFailure(destination);
    }
    return {};
}

HelperResult copyEntry(const fs::path& source, const fs::path& destination, bool top);

HelperResult copyDirectory(const fs::path& source, const fs::path& destination, mode_t mode) {
    if (::mkdir(destination.c_str(), 0700) != 0) {
        return lastFailure(destination);
    }
    DIR* directory = ::opendir(source.c_str());
    if (directory == nullptr) {
        return lastFailure(source);
    }
    HelperResult result;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                result = lastFailure(source);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        result = copyEntry(source / name, destination / name, false);
        if (!result) {
            break;
        }
    }
    ::closedir(directory);
    if (!result) {
        return result;
    }
    if (::chmod(destination.c_str(), mode) != 0) {
        return lastFailure(destination);
    }
    return {};
}

HelperResult copyEntry(const fs::path& source, const fs::path& destination, bool top) {
    struct stat status {};
    if ((top ? ::stat(source.c_str(), &status) : ::lstat(source.c_str(), &status)) != 0) {
        return lastFailure(source);
    }
    const mode_t mode = status.st_mode & permissionBits;
    if (S_ISDIR(status.st_mode)) {
        return copyDirectory(source, destination, mode);
    }
    if (S_ISREG(status.st_mode)) {
        return copyRegularFile(source, destination, top, mode);
    }
    if (S_ISLNK(status.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0) {
            return lastFailure(source);
        }
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), destination.c_str()) != 0) {
            return lastFailure(destination);
        }
        return {};
    }
    // Devices, sockets and pipes have no place in a bundle.
    return failure(ENOTSUP, source);
}

std::string temporaryName(const fs::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(generator());
}

} // namespace

bool exists(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool isPresent(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

HelperResult removeItem(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        return failure(error.value(), path);
    }
    return {};
}

HelperResult createDirectories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        return failure(error.value(), path);
    }
    if (!fs::is_directory(path, error)) {
        return failure(ENOTDIR, path);
    }
    return {};
}

HelperResult copyItem(const fs::path& source, const fs::path& destination) {
    return copyEntry(source, destination, true);
}

HelperResult setPermissions(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        return lastFailure(path);
    }
    return {};
}

HelperResult writeFileAtomically(const fs::path& target, std::string_view bytes, mode_t mode) {
    const fs::path directory = target.parent_path();
    fs::path temporary;
    Descriptor fd(-1);
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temporary = directory / temporaryName(target);
        // O_EXCL with a fresh name: never reuse or follow somebody else's file.
        fd.reset(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid() && errno != EEXIST) {
            return lastFailure(temporary);
        }
    }
    if (!fd.valid()) {
        return failure(EEXIST, temporary);
    }
    auto fail = [&](int errnoValue, const fs::path& path) {
        fd.close();
        ::unlink(temporary.c_str());
        return failure(errnoValue, path);
    };
    if (auto written = writeAll(fd.get(), bytes, temporary); !written) {
        const int errnoValue = static_cast<int>(written.error().code);
        return fail(errnoValue, target);
    }
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        return fail(errno, target);
    }
    if (fd.close() != 0) {
        return fail(errno, target);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int errnoValue = errno;
        ::unlink(temporary.c_str());
        return failure(errnoValue, target);
    }
    // The new file is in place; flushing the directory makes the rename survive a crash. A
    // failure here does not undo the replacement, so it is not reported.
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());
    }
    return {};
}

} // namespace orv::privileged::files
