#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::helper {

// The helper's fixed texts. They are part of its contract with the daemon and
// with users running it by hand: keep them byte for byte.
namespace HelperMessages {
inline constexpr std::string_view generalUsage =
    "Usage: orv-helper lock | keepawake start [durationSeconds] | mediakey <key>";
inline constexpr std::string_view lockUsage = "Usage: orv-helper lock";
inline constexpr std::string_view keepAwakeUsage =
    "Usage: orv-helper keepawake start [durationSeconds]";
inline constexpr std::string_view invalidDuration =
    "durationSeconds must be a non-negative integer";
inline constexpr std::string_view mediaKeyUsage =
    "Usage: orv-helper mediakey <play|pause|stop|next|previous|volume-up|volume-down|mute>";
inline constexpr std::string_view notifyUsage =
    "Usage: orv-helper notify [--kind notice|message] --title <text> [--body <text>] "
    "[--replaces <id>] [--timeout <seconds>]";
} // namespace HelperMessages

// `orv-helper --help`: the whole command line, on standard output.
std::string helpText();
// `orv-helper --version`.
std::string versionText();

// The eight keys `mediakey` accepts, compared exactly.
bool isKnownMediaKey(std::string_view key);

// A duration word: an optional "+" or "-", one or more decimal digits and
// nothing else, fitting a signed 64-bit integer and not negative. "-0" is 0.
// Returns nothing for anything else (empty, other characters, overflow,
// negative values).
std::optional<std::int64_t> parseDurationSeconds(std::string_view text);

// A notice to show with `notify`.
struct NotifyRequest {
    enum class Kind {
        notice,  // a scheduled action's: critical, "Cancel", waited for
        message, // a message to the person at the screen: normal, no actions, not waited for
    };
    std::string title;
    std::string body;
    // The ID of an earlier notice this one replaces (0: none, like absent).
    std::optional<std::uint32_t> replaces;
    // Close the notice after this many seconds (absent: no limit; a given value is at least 1).
    std::optional<std::int64_t> timeoutSeconds;
    Kind kind = Kind::notice;

    bool operator==(const NotifyRequest&) const = default;
};

// The words after "notify": each option once, in any order, its value the next word whatever
// it is; --title is required. --replaces takes decimal digits only, fitting 32 bits;
// --timeout a duration word (0 and -0 mean no limit), not with --kind message; --kind
// "notice" or "message". Nothing for anything else.
std::optional<NotifyRequest> parseNotifyWords(std::span<const std::string_view> words);

// What each command does once its words were checked. Each returns the exit
// code of the process.
struct HelperCommands {
    std::function<int()> lock;
    // Absent duration = no time limit (a duration of 0 arrives as absent).
    std::function<int(std::optional<std::int64_t> durationSeconds)> keepAwake;
    std::function<int(std::string_view key)> mediaKey;
    std::function<int(const NotifyRequest& request)> notify;
};

// Checks the words after the program name, writes the usage texts for
// malformed command lines (exit code 1) and otherwise runs the command.
// "--help" and "--version" alone print to standard output and return 0.
int runCommandLine(std::span<const std::string_view> words, const HelperCommands& commands);

} // namespace orv::helper
