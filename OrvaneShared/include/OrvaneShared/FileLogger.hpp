// The daemon's one log: dated daily files "worker-YYYYMMDD.log" (local date) in the log
// directory, the newest `retainedLogDays` kept, standard error when no file can be opened.
// Lines may go to further sinks as well (the journal, a terminal), given at construction.
//
// Who may read it: the log directory is kept at `directoryMode` and each log file at
// `fileMode`, both in the group `readerGroupName` (root's group where that group does not
// exist), whatever modes they had before: the lines name clients and what they asked for.
//
// Who may change it: nobody but the process's own user (root, for the daemon). A log directory
// that belongs to another user, or that its group or others may write to, takes no log file
// (somebody could have put a link there named like the day's file): standard error gets one
// line saying why, and the lines go where they go without a file. Files are opened in the
// directory never through a symbolic link.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orv {

namespace detail {
class FrozenLocalZone;
}

class FileLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Another place that every line goes to, besides the file. Called with the file's line
    // ("[time] message\n") and the bare message, under the logger's lock just before the file
    // is written, so it sees the lines in the file's order (and must not log itself). Returns
    // true when the line reached the place where standard error would have shown it (the
    // terminal, or the journal that standard error feeds under systemd): a line that no file
    // takes is then not written there twice.
    using Sink = std::function<bool(std::string_view line, std::string_view message)>;

    // Number of daily log files kept when old ones are pruned.
    static constexpr int retainedLogDays = 14;
    // Modes of the log directory and of each log file, and the group that may read them.
    static constexpr mode_t directoryMode = 0750;
    static constexpr mode_t fileMode = 0640;
    static constexpr const char* readerGroupName = "adm";

    // Logs into Paths::logsDirectory(); a file switch first creates the daemon's directories.
    FileLogger();
    explicit FileLogger(std::vector<Sink> sinks);
    // Logs into `logsDirectory` instead (for tests); a file switch creates only that directory.
    explicit FileLogger(std::filesystem::path logsDirectory);
    // As above, reading the time from `clock` (for tests of the day switch).
    FileLogger(std::filesystem::path logsDirectory, Clock clock, std::vector<Sink> sinks = {});
    ~FileLogger();

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Writes "[yyyy-MM-dd HH:mm:ss] message\n" with one write; never fails towards the caller.
    void log(std::string_view message);

    // A sink that writes each line, as in the file, to `fd` with one write (standard error of a
    // daemon in the foreground); the line counts as shown when the write succeeded.
    static Sink descriptorSink(int fd);

private:
    FileLogger(std::filesystem::path logsDirectory, Clock clock, std::vector<Sink> sinks,
               bool usesDaemonDirectories);

    void openDayFileLocked();
    void closeFileLocked();
    void pruneOldLogFilesLocked(int directory);

    std::mutex lock_;
    const std::filesystem::path logsDirectory_;
    const Clock clock_;
    const std::vector<Sink> sinks_;
    const bool usesDaemonDirectories_;
    // Time stamps use the local time zone as it was when the logger was created, whatever
    // the process's zone becomes later (file names follow the zone in force).
    const std::unique_ptr<const detail::FrozenLocalZone> zone_;
    // Both set while a file is open; both empty otherwise. Guarded by lock_.
    std::optional<std::filesystem::path> currentLogURL_;
    int fileHandle_ = -1;
    // Why the directory was last refused, as standard error was told (once per reason).
    // Guarded by lock_.
    std::optional<std::string> shownRefusal_;
};

} // namespace orv
