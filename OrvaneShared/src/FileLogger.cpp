#include "OrvaneShared/FileLogger.hpp"

#include "OrvaneShared/Constants.hpp"

#include "FrozenLocalZone.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace fs = std::filesystem;

namespace {

// "yyyy-MM-dd HH:mm:ss" in the logger's local time zone.
std::string formatTimestamp(const detail::FrozenLocalZone& zone,
                            std::chrono::system_clock::time_point time) {
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
    const std::tm local = zone.localTime(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// One write(2) for the line; only a short write or an interruption leads to another call.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool isLogFileName(std::string_view name) {
    return name.starts_with("worker-") && name.ends_with(".log");
}

// The group of FileLogger::readerGroupName, looked up afresh (it may be created after the
// daemon started); root's group where there is none.
gid_t readerGroup() {
    std::vector<char> buffer(1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int error =
            ::getgrnam_r(FileLogger::readerGroupName, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 && found != nullptr ? found->gr_gid : 0;
    }
}

// Gives an open directory or regular file its mode and group. The owner stays (the daemon
// made it); changing the group fails without privileges, and the mode is set regardless.
void restrictAccess(int fd, mode_t mode, gid_t group) {
    [[maybe_unused]] const int grouped = ::fchown(fd, static_cast<uid_t>(-1), group);
    (void)::fchmod(fd, mode);
}

// Why the log directory open as `directory` must not take log files, if it must not: it must
// belong to the user the process runs as (root, for the daemon) and be writable by nobody
// else.
std::optional<std::string> directoryRefusal(int directory, const fs::path& path) {
    struct stat status {};
    if (::fstat(directory, &status) != 0) {
        return "Not writing a log file: cannot examine the log directory " + path.string() + ": " +
               std::generic_category().message(errno);
    }
    const uid_t user = ::geteuid();
    if (status.st_uid != user) {
        return "Not writing a log file: the log directory " + path.string() + " belongs to uid " +
               std::to_string(status.st_uid) + ", not to " +
               (user == 0 ? std::string("root") : "uid " + std::to_string(user));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return "Not writing a log file: others may write to the log directory " + path.string() +
               " (mode " + mode + ")";
    }
    return std::nullopt;
}

FileLogger::Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

} // namespace

FileLogger::FileLogger() : FileLogger(std::vector<Sink>{}) {}

FileLogger::FileLogger(std::vector<Sink> sinks)
    : FileLogger(Paths::logsDirectory(), systemClock(), std::move(sinks), true) {}

FileLogger::FileLogger(fs::path logsDirectory)
    : FileLogger(std::move(logsDirectory), systemClock(), {}, false) {}

FileLogger::FileLogger(fs::path logsDirectory, Clock clock, std::vector<Sink> sinks)
    : FileLogger(std::move(logsDirectory), std::move(clock), std::move(sinks), false) {}

FileLogger::FileLogger(fs::path logsDirectory, Clock clock, std::vector<Sink> sinks,
                       bool usesDaemonDirectories)
    : logsDirectory_(std::move(logsDirectory)), clock_(std::move(clock)), sinks_(std::move(sinks)),
      usesDaemonDirectories_(usesDaemonDirectories),
      zone_(std::make_unique<const detail::FrozenLocalZone>(clock_())) {}

FileLogger::~FileLogger() {
    closeFileLocked();
}

FileLogger::Sink FileLogger::descriptorSink(int fd) {
    return [fd](std::string_view line, std::string_view) { return writeAll(fd, line); };
}

void FileLogger::log(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 24);
    line += '[';
    line += formatTimestamp(*zone_, clock_());
    line += "] ";
    line += message;
    line += '\n';

    std::lock_guard guard(lock_);
    // Under the lock, so that every sink gets the lines in the order of the file.
    bool shownWhereStandardErrorGoes = false;
    for (const Sink& sink : sinks_) {
        if (sink(line, message)) {
            shownWhereStandardErrorGoes = true;
        }
    }
    openDayFileLocked();
    if (fileHandle_ >= 0) {
        if (writeAll(fileHandle_, line)) {
            return;
        }
        // The file refused the line (a full disk, say): keep the line on standard error and
        // let the next line reopen the day's file from scratch.
        closeFileLocked();
    }
    if (!shownWhereStandardErrorGoes) {
        writeAll(STDERR_FILENO, line);
    }
}

void FileLogger::openDayFileLocked() {
    // Read the clock again: the day may have changed since the time stamp was taken.
    fs::path target = Paths::workerLogFile(logsDirectory_, clock_());
    if (fileHandle_ >= 0 && currentLogURL_ == target) {
        return;
    }
    closeFileLocked();

    // The directory is made without any access for others, whatever the umask says; its
    // parents as usual.
    {
        std::error_code ignored;
        fs::create_directories(logsDirectory_.parent_path(), ignored);
        (void)::mkdir(logsDirectory_.c_str(), directoryMode);
    }
    if (usesDaemonDirectories_) {
        Paths::ensureDaemonDirectoriesExist();
    }

    const int directory = ::open(logsDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    // A directory that somebody else may change could hold a link named like the day's file,
    // pointing at a file the logger would then append to and give the log files' modes.
    if (auto refusal = directoryRefusal(directory, logsDirectory_)) {
        ::close(directory);
        if (refusal != shownRefusal_) {
            writeAll(STDERR_FILENO, *refusal + "\n");
            shownRefusal_ = std::move(*refusal);
        }
        return;
    }
    shownRefusal_.reset();
    pruneOldLogFilesLocked(directory);
    const gid_t group = readerGroup();
    restrictAccess(directory, directoryMode, group);

    // Opened in that directory (not again by its path) and never through a symbolic link.
    // O_APPEND rather than one seek at opening: with a second writer on the same file (a
    // restarted daemon overlapping the old one) every line still lands whole at the end
    // instead of overwriting the other's lines. Created without any access for others; the
    // exact mode and group follow, for an older file as well.
    const int fd = ::openat(directory, target.filename().c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, fileMode);
    ::close(directory);
    if (fd < 0) {
        return;
    }
    // Only a regular file: a device standing in the file's place keeps its own modes.
    if (struct stat status{}; ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        restrictAccess(fd, fileMode, group);
    }
    fileHandle_ = fd;
    currentLogURL_ = std::move(target);
}

void FileLogger::closeFileLocked() {
    if (fileHandle_ >= 0) {
        ::close(fileHandle_);
    }
    fileHandle_ = -1;
    currentLogURL_.reset();
}

void FileLogger::pruneOldLogFilesLocked(int directory) {
    const int listing = ::dup(directory);
    if (listing < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        std::string name = entry->d_name;
        if (isLogFileName(name)) {
            names.push_back(std::move(name));
        }
    }
    ::closedir(entries);
    if (names.size() <= static_cast<std::size_t>(retainedLogDays)) {
        return;
    }
    // Descending plain character order: newest date first for dated names.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t index = retainedLogDays; index < names.size(); ++index) {
        (void)::unlinkat(directory, names[index].c_str(), 0);
    }
}

} // namespace orv
