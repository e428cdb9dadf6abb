// The control requests as every way in makes them (the HTTP routes, the MQTT bridge): the same
// checks, the same services, the same bounds and the same log lines, with the client named by
// the caller ("[IPv4]192.168.1.20:52344", "[MQTT] orvane/all/lock"). Each returns what
// happened; the caller turns it into its own answer.
#pragma once

#include "control/DelayedPowerDispatcher.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orv {

class FileLogger;
class KeepAwakeService;
class MacMediaController;
class ScreenMessages;
class SessionBridge;
class SessionPresence;

// An optional JSON body decoded as T: no body, an empty one (white space only) mean "nothing
// given"; anything else must be a JSON object of T's shape, else the decoding error. A key T
// does not know ("Timeout", "delay") or a key given twice is such an error too, not ignored:
// for a power action "nothing given" means "at once". The keys each body may hold are T's
// `bodyKeys` (OrvaneShared/APIModels.hpp): adding a key to a request is adding it there.
template <class T>
std::expected<std::optional<T>, std::error_code> optionalJsonBody(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return std::optional<T>();
    auto decoded = APIJSON::decoder().decodeRequest<T>(body);
    if (!decoded)
        return std::unexpected(decoded.error());
    return std::optional<T>(std::move(*decoded));
}

struct PowerRequestResult {
    enum class Kind {
        scheduled,           // `action` waits for its time (to be released by the caller)
        invalidBody,         // `error` says what: "Invalid timeout", "Invalid force" or
                             // "Invalid ifIdle"
        noActiveUserSession, // a lock with nobody at the screen
        full,                // too many actions wait; try again after `retryAfter`
        inUse,               // due at once "only if idle", and somebody uses the computer
    };
    Kind kind = Kind::scheduled;
    std::string_view error;
    DelayedPowerDispatcher::PendingAction action;
    std::chrono::seconds retryAfter{1};
};

// A power action with its optional body {"timeout": s, "force": b, "ifIdle": s}. Logs
// "Power action {action} requested from {client}" (with " (force: no wait for inhibitors)" and
// " (only if idle for N s)") and why it was refused. With ifIdle, an action due at once is
// judged now by `presence` (none: always in use): "Power action {action} declined for
// {client}: in use ({why})"; a later one when it falls due (DelayedPowerDispatcher). A
// scheduled action runs once the caller has released it (DelayedPowerDispatcher::release).
boost::asio::awaitable<PowerRequestResult>
requestPowerAction(std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                   std::shared_ptr<const SessionBridge> sessionBridge,
                   std::shared_ptr<FileLogger> logger, PowerAction action, std::string body,
                   std::string client, std::shared_ptr<const SessionPresence> presence);

enum class MediaRequestResult { sent, noActiveUserSession, busy, failed };

// A media key. Logs "Media key {key} requested from {client}" and the outcome for the client.
boost::asio::awaitable<MediaRequestResult>
requestMediaKey(std::shared_ptr<MacMediaController> controller,
                std::shared_ptr<const SessionBridge> sessionBridge,
                std::shared_ptr<FileLogger> logger, MediaKey key, std::string client);

enum class KeepAwakeRequestResult { done, noActiveUserSession, invalidDuration, launchFailed };

// Keep-awake as `mode` says (off, without a limit, timed; an error for an unreadable
// duration). Logs "Keep-awake {how} requested from {client}" and a refusal.
boost::asio::awaitable<KeepAwakeRequestResult>
requestKeepAwake(std::shared_ptr<KeepAwakeService> service,
                 std::shared_ptr<const SessionBridge> sessionBridge,
                 std::shared_ptr<FileLogger> logger,
                 std::expected<KeepAwakeDurationMode, std::error_code> mode, std::string client);

// Keep-awake off, whoever is at the screen. Logs "Keep-awake off requested from {client}".
boost::asio::awaitable<void> requestKeepAwakeOff(std::shared_ptr<KeepAwakeService> service,
                                                 std::shared_ptr<FileLogger> logger,
                                                 std::string client);

// A message to the screen from its JSON body {"title": "...", "message": "..."}, or the text
// that says what is wrong with it ("Invalid body: unknown key \"x\"", "Missing message",
// "Invalid message: longer than 1000 characters", ...; see control/MessageRoutes.hpp).
std::expected<ScreenMessageRequest, std::string> readScreenMessage(std::string_view body);

struct MessageRequestResult {
    enum class Kind {
        shown,
        invalid,              // `error` says what is wrong with the texts
        noActiveUserSession,  // nobody at the screen
        noNotificationServer, // nothing in the user's session shows notifications
        busy,                 // too many messages of that user wait already
        failed,               // the helper failed otherwise
    };
    Kind kind = Kind::shown;
    std::string error;
};

// A message to the person at the screen, with `defaultTitle` where it has none. Logs
// "Message to the screen requested from {client}", then "Message rejected: no active user
// session", "Message shown for client {client}", "Message refused for client {client}: too many
// messages waiting" or "Message could not be shown for client {client}: {why}"; nothing more
// for `request`'s error, which the caller reports. The texts themselves are not logged.
boost::asio::awaitable<MessageRequestResult> requestScreenMessage(
    std::shared_ptr<ScreenMessages> messages, std::shared_ptr<const SessionBridge> sessionBridge,
    std::shared_ptr<FileLogger> logger, std::expected<ScreenMessageRequest, std::string> request,
    std::string defaultTitle, std::string client);

} // namespace orv
