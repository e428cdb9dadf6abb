#include "http/Logger.hpp"

#include "http/Environment.hpp"

#include <array>
#include <cstdio>
#include <mutex>

namespace orv::http {
namespace {

constexpr std::array<std::string_view, 7> lowerNames{"trace",   "debug", "info",    "notice",
                                                     "warning", "error", "critical"};
constexpr std::array<std::string_view, 7> upperNames{"TRACE",   "DEBUG", "INFO",    "NOTICE",
                                                     "WARNING", "ERROR", "CRITICAL"};

std::atomic<LogLevel> gDefaultLevel{LogLevel::info};
std::mutex gWriteMutex;

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (std::size_t i = 0; i < lowerNames.size(); ++i) {
        const auto name = lowerNames[i];
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k)
            same = asciiLower(text[k]) == name[k];
        if (same)
            return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

std::string_view logLevelName(LogLevel level) {
    const auto index = static_cast<std::size_t>(level);
    return index < upperNames.size() ? upperNames[index] : std::string_view{"UNKNOWN"};
}

std::optional<std::string> ConsoleLog::bootstrap(const Environment& environment) {
    if (const auto& text = environment.logLevel()) {
        const auto level = parseLogLevel(*text);
        if (!level)
            return "Invalid log level '" + *text +
                   "' (expected trace, debug, info, notice, warning, error or critical)";
        setDefaultLevel(*level);
    }
    return std::nullopt;
}

void ConsoleLog::setDefaultLevel(LogLevel level) {
    gDefaultLevel.store(level);
}

LogLevel ConsoleLog::defaultLevel() {
    return gDefaultLevel.load();
}

void ConsoleLog::write(LogLevel level, std::string_view label, std::string_view message) {
    std::string line;
    line.reserve(message.size() + label.size() + 16);
    line += "[ ";
    line += logLevelName(level);
    line += " ] ";
    if (!label.empty()) {
        line += label;
        line += ": ";
    }
    line += message;
    line += '\n';
    std::lock_guard lock(gWriteMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Logger::Logger(std::string label) : Logger(std::move(label), ConsoleLog::defaultLevel()) {}

Logger::Logger(std::string label, LogLevel level) : label_(std::move(label)), level_(level) {}

void Logger::log(LogLevel level, std::string_view message) const {
    if (isEnabled(level))
        ConsoleLog::write(level, label_, message);
}

} // namespace orv::http
