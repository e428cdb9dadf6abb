#include "control/ControlRequests.hpp"

#include "control/KeepAwakeService.hpp"
#include "control/MacMediaController.hpp"
#include "control/ObjectKeys.hpp"
#include "control/ScreenMessages.hpp"
#include "control/SessionBridge.hpp"
#include "control/SessionPresence.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <boost/json/parse.hpp>

#include <algorithm>

namespace orv {

namespace {

constexpr std::string_view notMessageObject =
    "Invalid body: expected a JSON object with \"message\" and optionally \"title\"";
// A key named in an answer is cut to this many bytes (at a character's start).
constexpr std::size_t longestKeyShown = 40;

std::string shownKey(std::string key) {
    if (key.size() <= longestKeyShown)
        return key;
    std::size_t end = longestKeyShown;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80)
        --end;
    return key.substr(0, end) + "…";
}

// Which part of an unreadable power request body is wrong: a `force` that is no boolean or an
// `ifIdle` that is no whole number of 0 or more, when the rest reads well; else the timeout
// (or the body as a whole: not JSON, a key the request does not know, a key twice).
std::string_view unreadableBodyText(std::string_view body, std::error_code error) {
    if (error == JSONError::invalidJSON || error == JSONError::unknownKey ||
        error == JSONError::duplicateKey)
        return "Invalid timeout";
    boost::system::error_code parseError;
    auto json = boost::json::parse(body, parseError);
    if (parseError || !json.is_object())
        return "Invalid timeout";
    auto& object = json.as_object();
    for (const auto& [key, text] :
         {std::pair{"force", "Invalid force"}, std::pair{"ifIdle", "Invalid ifIdle"}}) {
        boost::json::object alone;
        if (const auto* value = object.if_contains(key))
            alone[key] = *value;
        if (!PowerTimeoutRequest::fromJSON(alone)) {
            object.erase(key);
            if (PowerTimeoutRequest::fromJSON(json))
                return text;
        }
    }
    return "Invalid timeout";
}

// " (force: no wait for inhibitors)", " (only if idle for 600 s)", both, or nothing.
std::string requestConditions(bool force, std::optional<std::int64_t> ifIdle) {
    std::string text;
    if (force)
        text += " (force: no wait for inhibitors)";
    if (ifIdle)
        text += " (only if idle for " + std::to_string(*ifIdle) + " s)";
    return text;
}

std::string described(const std::expected<KeepAwakeDurationMode, std::error_code>& mode) {
    if (!mode)
        return "with an invalid duration";
    switch (mode->kind()) {
    case KeepAwakeDurationMode::Kind::off:
        return "off";
    case KeepAwakeDurationMode::Kind::indefinite:
        return "without a time limit";
    case KeepAwakeDurationMode::Kind::timed:
        break;
    }
    return "for " + std::to_string(mode->seconds()) + "s";
}

} // namespace

boost::asio::awaitable<PowerRequestResult>
requestPowerAction(std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                   std::shared_ptr<const SessionBridge> sessionBridge,
                   std::shared_ptr<FileLogger> logger, PowerAction action, std::string body,
                   std::string client, std::shared_ptr<const SessionPresence> presence) {
    const std::string name(action.rawValue());
    const auto request = optionalJsonBody<PowerTimeoutRequest>(body);
    const bool force = request && PowerTimeoutRequest::resolvedForce(*request);
    const std::optional<std::int64_t> ifIdle =
        request && *request ? (*request)->ifIdle : std::nullopt;
    logger->log("Power action " + name + " requested from " + client +
                requestConditions(force, ifIdle));
    PowerRequestResult result;
    if (!request) {
        result.kind = PowerRequestResult::Kind::invalidBody;
        result.error = unreadableBodyText(body, request.error());
        co_return result;
    }
    const std::int64_t delay =
        DelayedPowerDispatcher::boundedDelay(PowerTimeoutRequest::resolvedTimeout(*request));
    if (action == PowerAction::lock && !sessionBridge->consoleUserID()) {
        logger->log("Power action lock rejected: no active user session");
        result.kind = PowerRequestResult::Kind::noActiveUserSession;
        co_return result;
    }
    // An action due at once is judged now, so that its client hears the verdict; a later one
    // when it falls due.
    if (ifIdle && delay == 0) {
        const auto verdict =
            presence ? presence->idleFor(*ifIdle)
                     : SessionPresence::Verdict{true, "who is at the screen is unknown"};
        if (verdict.inUse) {
            logger->log("Power action " + name + " declined for " + client + ": in use (" +
                        verdict.reason + ")");
            result.kind = PowerRequestResult::Kind::inUse;
            co_return result;
        }
    }
    auto scheduling = dispatcher->schedule(action, delay, client, force, ifIdle);
    auto scheduled = co_await std::move(scheduling);
    if (!scheduled) {
        result.kind = PowerRequestResult::Kind::full;
        result.retryAfter = scheduled.error().retryAfter;
        co_return result;
    }
    result.action = std::move(*scheduled);
    co_return result;
}

boost::asio::awaitable<MediaRequestResult>
requestMediaKey(std::shared_ptr<MacMediaController> controller,
                std::shared_ptr<const SessionBridge> sessionBridge,
                std::shared_ptr<FileLogger> logger, MediaKey key, std::string client) {
    const std::string name(key.rawValue());
    logger->log("Media key " + name + " requested from " + client);
    if (!sessionBridge->consoleUserID()) {
        logger->log("Media key " + name + " rejected: no active user session");
        co_return MediaRequestResult::noActiveUserSession;
    }
    auto sending = controller->send(key);
    switch (co_await std::move(sending)) {
    case MacMediaController::Outcome::sent:
        logger->log("Media key " + name + " succeeded for client " + client);
        co_return MediaRequestResult::sent;
    case MacMediaController::Outcome::busy:
        logger->log("Media key " + name + " refused for client " + client +
                    ": too many keys waiting");
        co_return MediaRequestResult::busy;
    case MacMediaController::Outcome::failed:
        break;
    }
    logger->log("Media key " + name + " failed for client " + client);
    co_return MediaRequestResult::failed;
}

boost::asio::awaitable<KeepAwakeRequestResult>
requestKeepAwake(std::shared_ptr<KeepAwakeService> service,
                 std::shared_ptr<const SessionBridge> sessionBridge,
                 std::shared_ptr<FileLogger> logger,
                 std::expected<KeepAwakeDurationMode, std::error_code> mode, std::string client) {
    logger->log("Keep-awake " + described(mode) + " requested from " + client);
    if (!sessionBridge->consoleUserID()) {
        logger->log("Keep-awake rejected: no active user session");
        co_return KeepAwakeRequestResult::noActiveUserSession;
    }
    if (!mode)
        co_return KeepAwakeRequestResult::invalidDuration;
    std::expected<void, std::error_code> result;
    if (mode->kind() == KeepAwakeDurationMode::Kind::off) {
        auto disabling = service->disable();
        co_await std::move(disabling);
    } else {
        auto enabling =
            mode->isTimed() ? service->enable(mode->seconds(), false) : service->enable(0, true);
        result = co_await std::move(enabling);
    }
    if (result)
        co_return KeepAwakeRequestResult::done;
    if (result.error() == KeepAwakeServiceError::helperLaunchFailed)
        co_return KeepAwakeRequestResult::launchFailed;
    throw std::system_error(result.error());
}

boost::asio::awaitable<void> requestKeepAwakeOff(std::shared_ptr<KeepAwakeService> service,
                                                 std::shared_ptr<FileLogger> logger,
                                                 std::string client) {
    logger->log("Keep-awake off requested from " + client);
    auto disabling = service->disable();
    co_await std::move(disabling);
}

std::expected<ScreenMessageRequest, std::string> readScreenMessage(std::string_view body) {
    const auto keys = objectKeys(body);
    if (!keys)
        return std::unexpected(std::string(notMessageObject));
    for (auto key = keys->begin(); key != keys->end(); ++key) {
        if (*key != "title" && *key != "message")
            return std::unexpected("Invalid body: unknown key \"" + shownKey(*key) + "\"");
        if (std::find(std::next(key), keys->end(), *key) != keys->end())
            return std::unexpected("Invalid body: \"" + *key + "\" given twice");
    }
    const auto json = boost::json::parse(body);
    const auto& object = json.as_object();
    const auto* message = object.if_contains("message");
    if (message == nullptr || message->is_null())
        return std::unexpected(std::string("Missing message"));
    if (!message->is_string())
        return std::unexpected(std::string("Invalid message: not text"));
    const auto* title = object.if_contains("title");
    if (title != nullptr && !title->is_null() && !title->is_string())
        return std::unexpected(std::string("Invalid title: not text"));
    auto request = ScreenMessageRequest::fromJSON(json);
    if (!request) // the checks above leave nothing else to fail
        return std::unexpected(std::string(notMessageObject));
    if (auto problem = request->problem())
        return std::unexpected(std::move(*problem));
    return std::move(*request);
}

boost::asio::awaitable<MessageRequestResult> requestScreenMessage(
    std::shared_ptr<ScreenMessages> messages, std::shared_ptr<const SessionBridge> sessionBridge,
    std::shared_ptr<FileLogger> logger, std::expected<ScreenMessageRequest, std::string> request,
    std::string defaultTitle, std::string client) {
    using Kind = MessageRequestResult::Kind;
    logger->log("Message to the screen requested from " + client);
    if (!request)
        co_return MessageRequestResult{Kind::invalid, std::move(request.error())};
    if (!sessionBridge->consoleUserID()) {
        logger->log("Message rejected: no active user session");
        co_return MessageRequestResult{Kind::noActiveUserSession, {}};
    }
    std::string title = request->title.value_or(std::move(defaultTitle));
    auto showing = messages->show(std::move(title), std::move(request->message));
    switch (co_await std::move(showing)) {
    case ScreenMessages::Outcome::shown:
        logger->log("Message shown for client " + client);
        co_return MessageRequestResult{Kind::shown, {}};
    case ScreenMessages::Outcome::busy:
        logger->log("Message refused for client " + client + ": too many messages waiting");
        co_return MessageRequestResult{Kind::busy, {}};
    case ScreenMessages::Outcome::noNotificationServer:
        logger->log("Message could not be shown for client " + client + ": no notification server");
        co_return MessageRequestResult{Kind::noNotificationServer, {}};
    case ScreenMessages::Outcome::failed:
        break;
    }
    logger->log("Message could not be shown for client " + client + ": orv-helper notify failed");
    co_return MessageRequestResult{Kind::failed, {}};
}

} // namespace orv
