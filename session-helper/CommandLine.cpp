#include "CommandLine.hpp"

#include "platform/DecimalDigits.hpp"
#include "platform/Messages.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace orv::helper {

namespace {

int usage(std::string_view text) {
    writeMessage(text);
    return HelperExitStatus::failure;
}

} // namespace

std::string helpText() {
    return std::string(HelperMessages::generalUsage) + R"( | notify ...
       orv-helper --help | --version

Runs in the user's graphical session on behalf of orv-daemon; the exit status is the answer
(0 success, 1 usage error or failure). Messages go to standard error.

  lock
      Locks the session's screen (logind, else the desktop's screen saver, else
      xdg-screensaver).
  keepawake start [durationSeconds]
      Keeps the machine and the display from idling until SIGTERM or SIGINT, or until the
      duration (whole seconds; 0 or none: no limit) has passed, counting time asleep. When
      ORV_READY_FD names an inherited pipe, one byte is written to it once the inhibitors
      are held.
  mediakey <play|pause|stop|next|previous|volume-up|volume-down|mute>
      Playback keys go to the media adapter (MPRIS players), volume keys to the mixer.
  notify [--kind notice|message] --title <text> [--body <text>] [--replaces <id>]
         [--timeout <seconds>]
      Shows a critical desktop notification with a "Cancel" action, prints its ID on
      standard output at once and waits. Exit status 3 when "Cancel" was chosen, 0 when
      the notification was closed or --timeout passed (it is closed then), 69 when no
      notification server can be reached. SIGTERM ends the helper and leaves the
      notification up; --replaces <id> then updates it in place.
      --kind message shows a message instead: urgency normal, no actions, closed when the
      notification server decides; the helper prints its ID and exits 0 at once (no
      --timeout).

Environment: ORV_MEDIA_REMOTE_ADAPTER_DIR (media adapter directory tried first),
ORV_READY_FD (keepawake readiness descriptor).
)";
}

std::string versionText() {
    return AppConstants::versionText("orv-helper");
}

bool isKnownMediaKey(std::string_view key) {
    return std::ranges::find(HelperMediaKeys::all, key) != HelperMediaKeys::all.end();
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

std::optional<NotifyRequest> parseNotifyWords(std::span<const std::string_view> words) {
    NotifyRequest request;
    bool haveTitle = false;
    bool haveBody = false;
    bool haveReplaces = false;
    bool haveTimeout = false;
    bool haveKind = false;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        if (i + 1 >= words.size()) {
            return std::nullopt; // an option without its value
        }
        const std::string_view option = words[i];
        const std::string_view value = words[i + 1];
        auto once = [](bool& seen) { return !std::exchange(seen, true); };
        if (option == NotifyOptions::title && once(haveTitle)) {
            request.title = value;
        } else if (option == NotifyOptions::body && once(haveBody)) {
            request.body = value;
        } else if (option == NotifyOptions::replaces && once(haveReplaces)) {
            const auto id = parseDecimalDigits(value, std::numeric_limits<std::uint32_t>::max());
            if (!id) {
                return std::nullopt;
            }
            if (*id != 0) {
                request.replaces = static_cast<std::uint32_t>(*id);
            }
        } else if (option == NotifyOptions::kind && once(haveKind)) {
            if (value == NotifyKinds::notice) {
                request.kind = NotifyRequest::Kind::notice;
            } else if (value == NotifyKinds::message) {
                request.kind = NotifyRequest::Kind::message;
            } else {
                return std::nullopt;
            }
        } else if (option == NotifyOptions::timeout && once(haveTimeout)) {
            const auto seconds = parseDurationSeconds(value);
            if (!seconds) {
                return std::nullopt;
            }
            if (*seconds != 0) {
                request.timeoutSeconds = *seconds;
            }
        } else {
            return std::nullopt; // unknown, or given twice
        }
    }
    if (!haveTitle) {
        return std::nullopt;
    }
    if (request.kind == NotifyRequest::Kind::message && haveTimeout) {
        return std::nullopt; // a message is not waited for, so nothing would close it
    }
    return request;
}

int runCommandLine(std::span<const std::string_view> words, const HelperCommands& commands) {
    if (words.empty()) {
        return usage(HelperMessages::generalUsage);
    }
    const std::string_view command = words[0];

    if (words.size() == 1 && command == HelperVerbs::help) {
        writeOutput(helpText());
        return HelperExitStatus::success;
    }
    if (words.size() == 1 && command == HelperVerbs::version) {
        writeOutput(versionText());
        return HelperExitStatus::success;
    }

    if (command == HelperVerbs::lock) {
        if (words.size() != 1) {
            return usage(HelperMessages::lockUsage);
        }
        return commands.lock();
    }

    if (command == HelperVerbs::keepAwake) {
        if (words.size() < 2 || words[1] != HelperVerbs::keepAwakeStart) {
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

    if (command == HelperVerbs::mediaKey) {
        if (words.size() != 2 || !isKnownMediaKey(words[1])) {
            return usage(HelperMessages::mediaKeyUsage);
        }
        return commands.mediaKey(words[1]);
    }

    if (command == HelperVerbs::notify) {
        const auto request = parseNotifyWords(words.subspan(1));
        if (!request) {
            return usage(HelperMessages::notifyUsage);
        }
        return commands.notify(*request);
    }

    return usage(HelperMessages::generalUsage);
}

} // namespace orv::helper
