// Console logging of the HTTP framework.
//
// The framework writes its own log (request lines, reported errors, server start and stop) to
// standard output, one line per message: "[ LEVEL ] label: message". This log is separate from
// the daemon's dated log file; under systemd standard output goes to the journal.
//
// `ConsoleLog::bootstrap` sets the level that new `Logger`s start with (from `--log LEVEL` on
// the command line, "info" by default). Each `Logger` can then be tuned on its own, e.g. the
// daemon lowers the application's logger to warnings with
// `app.logger().setLevel(orv::http::LogLevel::warning)`.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace orv::http {

enum class LogLevel : int { trace, debug, info, notice, warning, error, critical };

// "trace", "debug", "info", "notice", "warning", "error", "critical" (ASCII case ignored).
std::optional<LogLevel> parseLogLevel(std::string_view text);
std::string_view logLevelName(LogLevel level); // upper case, e.g. "WARNING"

class Environment;

// The process-wide console sink. Writing is serialised so that lines from concurrent requests
// never interleave.
class ConsoleLog {
public:
    // Reads the console log level from the environment's `--log` option. Fails with a readable
    // message for an unknown level name.
    static std::optional<std::string> bootstrap(const Environment& environment);

    // Level given to loggers created from now on.
    static void setDefaultLevel(LogLevel level);
    static LogLevel defaultLevel();

    // Writes one line to standard output and flushes it.
    static void write(LogLevel level, std::string_view label, std::string_view message);
};

// A named logger with its own minimum level. Safe for concurrent use.
class Logger {
public:
    explicit Logger(std::string label);
    Logger(std::string label, LogLevel level);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
    LogLevel level() const { return level_.load(std::memory_order_relaxed); }
    bool isEnabled(LogLevel level) const { return level >= this->level(); }
    const std::string& label() const { return label_; }

    void log(LogLevel level, std::string_view message) const;
    void trace(std::string_view m) const { log(LogLevel::trace, m); }
    void debug(std::string_view m) const { log(LogLevel::debug, m); }
    void info(std::string_view m) const { log(LogLevel::info, m); }
    void notice(std::string_view m) const { log(LogLevel::notice, m); }
    void warning(std::string_view m) const { log(LogLevel::warning, m); }
    void error(std::string_view m) const { log(LogLevel::error, m); }
    void critical(std::string_view m) const { log(LogLevel::critical, m); }

private:
    std::string label_;
    std::atomic<LogLevel> level_;
};

} // namespace orv::http
