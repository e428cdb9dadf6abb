#include "CommandLine.hpp"

#include "platform/Messages.hpp"

#include <array>
#include <limits>

namespace orv::helper {

namespace {

constexpr std::array<std::string_view, 8> mediaKeys = {
    "play", "pause", "stop", "next", "previous", "volume-up", "volume-down", "mute",
};

int usage(std::string_view text) {
    writeMessage(text);
    return 1;
}

} // namespace

bool isKnownMediaKey(std::string_view key) {
    for (std::string_view known : mediaKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

std::optional<std::int64_t> parseDurationSeconds(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate as a negative number so that the full signed 64-bit range,
    // including its minimum, is recognised before the sign check.
    std::int64_t value = 0;
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (minimum + digit) / 10) {
            return std::nullopt; // overflow
        }
        value = value * 10 - digit;
    }
    if (negative) {
        if (value != 0) {
            return std::nullopt; // negative durations are refused; "-0" is 0
        }
        return 0;
    }
    if (value == minimum) {
        return std::nullopt; // 9223372036854775808 does not fit
    }
    return -value;
}

int runCommandLine(std::span<const std::string_view> words, const HelperCommands& commands) {
    if (words.empty()) {
        return usage(HelperMessages::generalUsage);
    }
    const std::string_view command = words[0];

    if (command == "lock") {
        if (words.size() != 1) {
            return usage(HelperMessages::lockUsage);
        }
        return commands.lock();
    }

    if (command == "keepawake") {
        if (words.size() < 2 || words[1] != "start") {
            return usage(HelperMessages::keepAwakeUsage);
        }
        if (words.size() < 3) {
            return commands.keepAwake(std::nullopt);
        }
        // Words after the duration are ignored.
        const std::optional<std::int64_t> seconds = parseDurationSeconds(words[2]);
        if (!seconds) {
            return usage(HelperMessages::invalidDuration);
        }
        if (*seconds == 0) {
            return commands.keepAwake(std::nullopt);
        }
        return commands.keepAwake(*seconds);
    }

    if (command == "mediakey") {
        if (words.size() != 2 || !isKnownMediaKey(words[1])) {
            return usage(HelperMessages::mediaKeyUsage);
        }
        return commands.mediaKey(words[1]);
    }

    return usage(HelperMessages::generalUsage);
}

} // namespace orv::helper
