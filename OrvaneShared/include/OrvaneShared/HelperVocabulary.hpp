// The words the daemon and the user-session helper share: the helper's verbs and options, the
// media keys, the media adapter's command codes and file names, the environment variables
// between the two, the helper's exit statuses and the texts both sides write.
//
// Header-only on purpose: the helper and the media adapter include it and still link nothing
// of ours. Every text here is part of a contract (command lines, exit codes, log lines, answer
// bodies): change none of them without changing both sides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orv {

// `orv-helper VERB ...`
namespace HelperVerbs {
inline constexpr std::string_view lock = "lock";
// `keepawake start [durationSeconds]`
inline constexpr std::string_view keepAwake = "keepawake";
inline constexpr std::string_view keepAwakeStart = "start";
// `mediakey KEY`
inline constexpr std::string_view mediaKey = "mediakey";
// `notify [--kind K] --title T [--body B] [--replaces ID] [--timeout S]`
inline constexpr std::string_view notify = "notify";
// Alone on the command line: usage or version on standard output, exit status 0.
inline constexpr std::string_view help = "--help";
inline constexpr std::string_view version = "--version";
} // namespace HelperVerbs

// The options of `orv-helper notify`, each followed by its value as the next word.
namespace NotifyOptions {
// The notice's summary line (required).
inline constexpr std::string_view title = "--title";
// Its body text (optional, plain text).
inline constexpr std::string_view body = "--body";
// Replace the notice with this ID (printed by an earlier `notify`) instead of adding one.
inline constexpr std::string_view replaces = "--replaces";
// Close the notice after this many seconds and exit 0 (0 or absent: no limit). Not with the
// kind `message`, which does not wait.
inline constexpr std::string_view timeout = "--timeout";
// What the notice is (NotifyKinds); `notice` when absent.
inline constexpr std::string_view kind = "--kind";
} // namespace NotifyOptions

// The values of `notify --kind`.
namespace NotifyKinds {
// A scheduled power action's notice: urgency critical, no expiry of its own, the action
// "Cancel"; the helper waits for what becomes of it.
inline constexpr std::string_view notice = "notice";
// A message to the person at the screen: urgency normal, no actions, the server's own expiry;
// the helper ends as soon as it is shown.
inline constexpr std::string_view message = "message";
} // namespace NotifyKinds

// The keys of `orv-helper mediakey`, compared exactly.
namespace HelperMediaKeys {
inline constexpr std::string_view play = "play";
inline constexpr std::string_view pause = "pause";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view next = "next";
inline constexpr std::string_view previous = "previous";
inline constexpr std::string_view volumeUp = "volume-up";
inline constexpr std::string_view volumeDown = "volume-down";
inline constexpr std::string_view mute = "mute";
inline constexpr std::array<std::string_view, 8> all = {
    play, pause, stop, next, previous, volumeUp, volumeDown, mute,
};
} // namespace HelperMediaKeys

// The media adapter's command codes, written in decimal after `send`.
enum class MediaRemoteCommand : std::uint32_t {
    pause = 1,
    playPause = 2,
    stop = 3,
    next = 4,
    previous = 5,
};

inline constexpr std::uint32_t commandNumber(MediaRemoteCommand command) {
    return static_cast<std::uint32_t>(command);
}

// The command a code stands for; nothing for a code outside 1-5.
inline constexpr std::optional<MediaRemoteCommand>
mediaRemoteCommandFromNumber(std::uint32_t code) {
    if (code < commandNumber(MediaRemoteCommand::pause) ||
        code > commandNumber(MediaRemoteCommand::previous)) {
        return std::nullopt;
    }
    return static_cast<MediaRemoteCommand>(code);
}

// The adapter command of a playback key ("play" toggles); nothing for the volume keys and
// anything else.
inline constexpr std::optional<MediaRemoteCommand> mediaRemoteCommandForKey(std::string_view key) {
    if (key == HelperMediaKeys::play)
        return MediaRemoteCommand::playPause;
    if (key == HelperMediaKeys::pause)
        return MediaRemoteCommand::pause;
    if (key == HelperMediaKeys::stop)
        return MediaRemoteCommand::stop;
    if (key == HelperMediaKeys::next)
        return MediaRemoteCommand::next;
    if (key == HelperMediaKeys::previous)
        return MediaRemoteCommand::previous;
    return std::nullopt;
}

// The adapter bundle: a directory holding three items, run as
// `perl SCRIPT FRAMEWORK TESTCLIENT send N` or `... test`.
namespace MediaRemoteAdapterFiles {
inline constexpr std::string_view directory = "MediaRemoteAdapter";
inline constexpr std::string_view script = "mediaremote-adapter.pl";
inline constexpr std::string_view framework = "MediaRemoteAdapter.framework";
inline constexpr std::string_view testClient = "MediaRemoteAdapterTestClient";
inline constexpr std::string_view send = "send";
inline constexpr std::string_view test = "test";
} // namespace MediaRemoteAdapterFiles

// Environment variables between the daemon and the helper.
namespace HelperEnvironment {
// Read by the daemon: the helper to run instead of the installed one.
inline constexpr std::string_view helperPath = "ORV_HELPER_PATH";
// Read by the helper: an adapter directory tried before the installed one.
inline constexpr std::string_view mediaRemoteAdapterDirectory = "ORV_MEDIA_REMOTE_ADAPTER_DIR";
// Set by the daemon for `keepawake start`: the number of an inherited descriptor (3 or more,
// the write end of a pipe or a socket). The helper writes one byte to it once it holds its
// inhibitors and closes it; end of file without that byte means it could not hold them.
inline constexpr std::string_view readyDescriptor = "ORV_READY_FD";
} // namespace HelperEnvironment

// The byte written to the readiness descriptor.
inline constexpr char helperReadyByte = '1';

// Exit statuses of `orv-helper`. `mediakey` passes the mixer's own status through for the
// volume keys; every other status is one of these.
namespace HelperExitStatus {
inline constexpr int success = 0;
// A usage error, or the command failed.
inline constexpr int failure = 1;
// `notify`: the person at the screen chose the notice's "Cancel".
inline constexpr int notifyCancelled = 3;
// `notify`: no notification server (or no session bus) to show the notice.
inline constexpr int notifyUnavailable = 69;
} // namespace HelperExitStatus

// The notice's one action.
namespace NotifyAction {
inline constexpr std::string_view key = "cancel";
inline constexpr std::string_view label = "Cancel";
} // namespace NotifyAction

// Texts about the user's session that both sides write.
namespace SessionMessages {
// The error of a /control answer when nobody is logged in at the screen.
inline constexpr std::string_view noActiveUserSession = "No active user session";
// Log lines of the session bridge.
inline constexpr std::string_view noSessionForHelper = "No active user session for helper launch";
inline constexpr std::string_view noSessionForDetachedHelper =
    "No active user session for detached helper launch";
inline constexpr std::string_view noSessionForMediaRemote =
    "No active user session for media remote command";
// Written by `keepawake start` when it holds neither inhibitor.
inline constexpr std::string_view assertionsFailed = "Failed to create IOPM assertions";
} // namespace SessionMessages

} // namespace orv
