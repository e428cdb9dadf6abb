#include "FileOperations.hpp"

#include "Descriptor.hpp"

#include <cerrno>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::privileged::files {

namespace fs = std::filesystem;

namespace {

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

std::string temporaryName(const fs::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(generator());
}

} // namespace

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

HelperResult setPermissions(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        return lastFailure(path);
    }
    return {};
}

std::expected<std::optional<std::string>, HelperErrorRecord> readSmallFile(const fs::path& path,
                                                                           std::size_t maxSize) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return lastFailure(path);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return lastFailure(path);
    }
    if (!S_ISREG(status.st_mode)) {
        return failure(EINVAL, path);
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return lastFailure(path);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > maxSize) {
            return failure(EFBIG, path);
        }
    }
    return std::optional<std::string>(std::move(content));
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
