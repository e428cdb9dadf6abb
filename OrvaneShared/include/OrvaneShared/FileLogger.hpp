// The daemon's one log: dated daily files "worker-YYYYMMDD.log" (local date) in the log
// directory, the newest `retainedLogDays` kept, standard error when no file can be opened.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

namespace detail {
class FrozenLocalZone;
}

class FileLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Number of daily log files kept when old ones are pruned.
    static constexpr int retainedLogDays = 14;

    // Logs into Paths::logsDirectory(); a file switch first creates the daemon's directories.
    FileLogger();
    // Logs into `logsDirectory` instead (for tests); a file switch creates only that directory.
    explicit FileLogger(std::filesystem::path logsDirectory);
    // As above, reading the time from `clock` (for tests of the day switch).
    FileLogger(std::filesystem::path logsDirectory, Clock clock);
    ~FileLogger();

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Writes "[yyyy-MM-dd HH:mm:ss] message\n" with one write; never fails towards the caller.
    void log(std::string_view message);

private:
    FileLogger(std::filesystem::path logsDirectory, Clock clock, bool usesDaemonDirectories);

    void openDayFileLocked();
    void closeFileLocked();
    void pruneOldLogFilesLocked();

    std::mutex lock_;
    const std::filesystem::path logsDirectory_;
    const Clock clock_;
    const bool usesDaemonDirectories_;
    // Time stamps use the local time zone as it was when the logger was created, whatever
    // the process's zone becomes later (file names follow the zone in force).
    const std::unique_ptr<const detail::FrozenLocalZone> zone_;
    // Both set while a file is open; both empty otherwise. Guarded by lock_.
    std::optional<std::filesystem::path> currentLogURL_;
    int fileHandle_ = -1;
};

} // namespace orv
