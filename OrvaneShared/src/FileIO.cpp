#include "FileIO.hpp"

#include "OrvaneShared/ErrorCategory.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::detail {

namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// Closes the descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the result: a failing close can mean lost data.
    int reset() {
        int rc = 0;
        if (fd_ >= 0) {
            rc = ::close(fd_);
            fd_ = -1;
        }
        return rc;
    }

private:
    int fd_;
};

struct FileReadErrorTable {
    using Enum = FileReadError;
    static constexpr const char* name = "orv.FileRead";
    static constexpr const char* unknown = "Unreadable file";
    static constexpr ErrorMessage<FileReadError> messages[] = {
        {FileReadError::notRegularFile, "Not a regular file"},
        {FileReadError::tooLarge, "File too large"},
    };
};

std::string auxiliaryName(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(generator() % 1000000);
}

// Appends what `fd` holds until its end, or until `into` holds `limit` bytes.
std::error_code readToEnd(int fd, std::string& into, std::size_t limit) {
    char buffer[8192];
    while (into.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - into.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastError();
        }
        if (n == 0) {
            break;
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

const std::error_category& fileReadErrorCategory() noexcept {
    return errorCategory<FileReadErrorTable>();
}

std::error_code make_error_code(FileReadError e) noexcept {
    return tableErrorCode<FileReadErrorTable>(e);
}

std::expected<RegularFile, std::error_code> readRegularFile(const std::filesystem::path& path,
                                                            std::size_t maxSize) {
    // Non-blocking: opening a FIFO without a writer, or reading it, must not wait.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOTDIR) {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return std::unexpected(lastError());
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(lastError());
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(make_error_code(FileReadError::notRegularFile));
    }
    if (static_cast<std::uintmax_t>(status.st_size) > maxSize) {
        return std::unexpected(make_error_code(FileReadError::tooLarge));
    }
    RegularFile file;
    file.mode = status.st_mode & 07777;
    // The file may grow while it is read: never read more than one byte past the limit.
    if (auto error = readToEnd(fd.get(), file.content, maxSize + 1)) {
        return std::unexpected(error);
    }
    if (file.content.size() > maxSize) {
        return std::unexpected(make_error_code(FileReadError::tooLarge));
    }
    return file;
}

std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(lastError());
    }
    std::string content;
    if (auto error = readToEnd(fd.get(), content, std::numeric_limits<std::size_t>::max())) {
        return std::unexpected(error);
    }
    return content;
}

std::error_code createParentDirectories(const std::filesystem::path& file) {
    const auto parent = file.parent_path();
    if (parent.empty()) {
        return {}; // relative name in the working directory, which exists
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return ec;
}

std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                    std::optional<mode_t> mode) {
    const auto directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::path auxiliary;
    FileDescriptor fd(-1);
    // O_EXCL with a fresh name: never reuse or follow somebody else's file. Without a mode,
    // 0666 lets the umask decide the permissions, exactly as for a plainly created file; with
    // one, the file is created with no more than it and set to exactly it below.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        auxiliary = directory / auxiliaryName(target);
        fd = FileDescriptor(::open(auxiliary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                   mode ? *mode : 0666));
        if (!fd.valid() && errno != EEXIST) {
            return lastError();
        }
    }
    if (!fd.valid()) {
        return lastError();
    }

    auto fail = [&](std::error_code ec) {
        fd.reset();
        ::unlink(auxiliary.c_str());
        return ec;
    };

    if (mode && ::fchmod(fd.get(), *mode) != 0) {
        return fail(lastError());
    }

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(lastError());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        return fail(lastError());
    }
    if (fd.reset() != 0) {
        return fail(lastError());
    }
    if (::rename(auxiliary.c_str(), target.c_str()) != 0) {
        return fail(lastError());
    }
    // The new content is in place; flushing the directory makes the rename durable. A
    // failure here does not undo the replacement, so it is not reported as a failed write.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());
    }
    return {};
}

} // namespace orv::detail
