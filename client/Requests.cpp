#include "Requests.hpp"

#include "TerminalText.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

namespace orv::client {

namespace {

// About a hundred years: the server cuts longer delays to that anyway.
constexpr std::int64_t maxSeconds = 100LL * 365 * 24 * 3600;

std::string jsonBody(const char* key, std::int64_t value) {
    boost::json::object object;
    object[key] = value;
    return APIJSON::encoder().encodeValue(object);
}

// "45 s", "12 min", "3 h 5 min", "2 d 4 h".
std::string spokenSpan(std::int64_t seconds) {
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    const std::int64_t minutes = seconds / 60;
    if (minutes < 60)
        return std::to_string(minutes) + " min";
    const std::int64_t hours = minutes / 60;
    if (hours < 48)
        return std::to_string(hours) + " h" +
               (minutes % 60 != 0 ? " " + std::to_string(minutes % 60) + " min" : "");
    return std::to_string(hours / 24) + " d" +
           (hours % 24 != 0 ? " " + std::to_string(hours % 24) + " h" : "");
}

std::optional<boost::json::value> parsed(const std::string& body) {
    auto json = APIJSON::decoder().parse(body);
    if (!json)
        return std::nullopt;
    return std::move(*json);
}

// The text an error answer gives: the API's "error", the generic body's "reason", or the
// status's reason phrase.
std::string errorText(const HttpAnswer& answer) {
    if (const auto json = parsed(answer.body)) {
        if (auto error = ErrorResponse::fromJSON(*json); error && !error->error.empty())
            return error->error;
        if (json->is_object()) {
            const auto& object = json->get_object();
            const auto* flag = object.if_contains("error");
            const auto* reason = object.if_contains("reason");
            if (flag && flag->is_bool() && reason && reason->is_string() &&
                !reason->get_string().empty())
                return std::string(reason->get_string());
        }
    }
    const auto phrase =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(answer.status));
    if (!phrase.empty() && phrase != "<unknown-status>")
        return std::string(phrase);
    return "error";
}

ExitCode codeOfStatus(int status) {
    switch (status) {
    case 401:
        return ExitCode::unauthorized;
    case 409:
        return ExitCode::inUse;
    case 429:
        return ExitCode::tooManyRequests;
    case 503:
        return ExitCode::unavailable;
    default:
        return ExitCode::failure;
    }
}

// What a status says of the screen when /control/info was refused (401).
std::string_view whoIsAtTheScreenRefused(Credential credential) {
    switch (credential) {
    case Credential::password:
        return "; who is at the screen: wrong password";
    case Credential::token:
        return "; who is at the screen: the server no longer takes this device's token";
    case Credential::notPaired:
        return "; who is at the screen needs pairing (orvane pair)";
    case Credential::none:
        break;
    }
    return "; who is at the screen needs the password";
}

Outcome failed(const HttpAnswer& answer, Credential credential) {
    if (answer.status == 409)
        return {ExitCode::inUse,
                "declined: " + errorText(answer) + ", somebody uses the computer (HTTP 409)"};
    std::string text =
        "failed: " + errorText(answer) + " (HTTP " + std::to_string(answer.status) + ")";
    if (answer.status == 401) {
        switch (credential) {
        case Credential::none:
            text += "; the server wants a password: set ORVANE_PASSWORD or use --password-file";
            break;
        case Credential::token:
            text += "; the server no longer takes this device's token (revoked, or its password "
                    "changed): pair again";
            break;
        case Credential::notPaired:
            text += "; not paired: pair with it first (orvane pair)";
            break;
        case Credential::password:
            break;
        }
    }
    if (answer.retryAfterSeconds)
        text += "; try again in " + std::to_string(*answer.retryAfterSeconds) + " s";
    return {codeOfStatus(answer.status), std::move(text)};
}

Outcome unexpected(const HttpAnswer& answer) {
    const std::string body = answer.body.substr(0, 80);
    return {ExitCode::failure, "failed: unexpected answer (HTTP " + std::to_string(answer.status) +
                                   (body.empty() ? "" : ": " + body) + ")"};
}

std::string seconds(std::int64_t value) {
    return std::to_string(value) + " s";
}

std::string describeInfo(const ControlInfoResponse& info) {
    std::string text;
    const BatteryInfo& battery = info.battery;
    if (!battery.available) {
        text = "no battery";
    } else {
        text = "battery";
        if (battery.percent)
            text += " " + std::to_string(*battery.percent) + " %";
        if (battery.charging)
            text += *battery.charging ? ", charging" : ", not charging";
        if (battery.onAcPower)
            text += *battery.onAcPower ? ", on AC power" : ", on battery power";
    }
    text += "; keep-awake ";
    if (!info.keepAwake.active)
        text += "off";
    else if (info.keepAwake.expiresAt)
        text += "on until " + *info.keepAwake.expiresAt;
    else
        text += "on without a time limit";
    if (info.pendingPower)
        text += "; next: " + info.pendingPower->action + " (id " +
                std::to_string(info.pendingPower->id) + ") due " + info.pendingPower->dueAt;
    if (info.sessionReported)
        text += "; " + describeSession(info.session);
    return text;
}

std::string describePending(const PendingPowerResponse& answer) {
    if (answer.pending.empty())
        return "nothing pending";
    std::string text;
    for (const auto& action : answer.pending) {
        if (!text.empty())
            text += "; ";
        text += action.action + " (id " + std::to_string(action.id) + ") due " + action.dueAt +
                ", requested by " + action.client;
    }
    return text;
}

std::string describeCancelled(const Command& command, std::int64_t count) {
    if (command.cancelId)
        return "cancelled the action with id " + std::to_string(*command.cancelId);
    if (count == 0)
        return "nothing was pending";
    return "cancelled " + std::to_string(count) +
           (count == 1 ? " pending action" : " pending actions");
}

std::string describeSuccess(const Command& command) {
    switch (command.kind) {
    case Command::Kind::power: {
        std::string text = std::string(command.action->rawValue()) + " scheduled";
        if (command.delaySeconds && *command.delaySeconds > 0)
            text += " in " + seconds(*command.delaySeconds);
        if (command.ifIdleSeconds)
            text += ", only if the computer is idle for " + seconds(*command.ifIdleSeconds) +
                    (command.delaySeconds && *command.delaySeconds > 0 ? " by then" : "");
        return text;
    }
    case Command::Kind::say:
        return "message shown";
    case Command::Kind::keepAwake:
        switch (command.keepAwake->kind()) {
        case KeepAwakeDurationMode::Kind::timed:
            return "keep-awake on for " + seconds(command.keepAwake->seconds());
        case KeepAwakeDurationMode::Kind::indefinite:
            return "keep-awake on without a time limit";
        case KeepAwakeDurationMode::Kind::off:
            return "keep-awake off";
        }
        break;
    case Command::Kind::media:
        return "media key " + std::string(command.mediaKey->rawValue()) + " sent";
    case Command::Kind::status:
    case Command::Kind::info:
    case Command::Kind::pending:
    case Command::Kind::cancel:
        break;
    }
    return "done";
}

} // namespace

std::expected<std::int64_t, std::string> parseSeconds(std::string_view text) {
    constexpr std::pair<char, std::int64_t> units[] = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    std::int64_t unit = 1;
    std::string_view digits = text;
    for (const auto& [suffix, length] : units) {
        if (!text.empty() && text.back() == suffix) {
            unit = length;
            digits.remove_suffix(1);
        }
    }
    if (digits.empty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::unexpected("'" + std::string(text) +
                               "' is not a number of seconds (like 90, 90s, 15m, 2h or 1d)");
    const std::int64_t value = std::stoll(std::string(digits)) * unit;
    if (value > maxSeconds)
        return std::unexpected("'" + std::string(text) + "' is more than a hundred years");
    return value;
}

std::optional<std::int64_t> parseActionId(std::string_view text) {
    if (text.empty() || text.size() > 18 || text.front() == '0' ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(std::string(text));
}

std::expected<KeepAwakeDurationMode, std::string> parseKeepAwake(std::string_view text) {
    if (text == "forever")
        return KeepAwakeDurationMode::indefinite();
    if (text == "off")
        return KeepAwakeDurationMode::off();
    const auto value = parseSeconds(text);
    if (!value)
        return std::unexpected(value.error() + ", 'forever' or 'off'");
    return *value == 0 ? KeepAwakeDurationMode::off() : KeepAwakeDurationMode::timed(*value);
}

std::optional<std::string> messageProblem(const std::string& text,
                                          const std::optional<std::string>& title) {
    return ScreenMessageRequest(text, title).problem();
}

std::string describeSession(const std::optional<SessionInfo>& session) {
    if (!session)
        return "nobody at the screen";
    std::string text = session->user + " at the screen (";
    if (!session->locked)
        text += "lock state unknown";
    else
        text += *session->locked ? "locked" : "unlocked";
    if (!session->idleSeconds)
        text += ", idle time unknown";
    else if (*session->idleSeconds == 0)
        text += ", in use";
    else
        text += ", idle for " + spokenSpan(*session->idleSeconds);
    return text + ")";
}

std::vector<ApiRequest> Command::requests() const {
    switch (kind) {
    case Kind::status:
        return {{"GET", "/info/status", std::nullopt, false},
                {"GET", "/info/version", std::nullopt, false},
                {"GET", "/control/info", std::nullopt, true}};
    case Kind::info:
        return {{"GET", "/control/info", std::nullopt, true}};
    case Kind::power: {
        std::optional<std::string> body;
        if (delaySeconds || ifIdleSeconds) {
            boost::json::object object;
            if (delaySeconds)
                object["timeout"] = *delaySeconds;
            if (ifIdleSeconds)
                object["ifIdle"] = *ifIdleSeconds;
            body = APIJSON::encoder().encodeValue(object);
        }
        return {{"POST", "/control/" + std::string(action->rawValue()), body, true}};
    }
    case Kind::say:
        return {{"POST", "/control/notify",
                 APIJSON::encoder().encodeValue(
                     ScreenMessageRequest(messageText.value_or(""), messageTitle).toJSON()),
                 true}};
    case Kind::keepAwake:
        switch (keepAwake->kind()) {
        case KeepAwakeDurationMode::Kind::timed:
            return {
                {"POST", "/control/keepawake", jsonBody("duration", keepAwake->seconds()), true}};
        case KeepAwakeDurationMode::Kind::indefinite:
            // No duration means no time limit.
            return {{"POST", "/control/keepawake", std::string("{}"), true}};
        case KeepAwakeDurationMode::Kind::off:
            // Unlike a duration of 0, cancelling needs nobody at the screen: keep-awake can be
            // switched off whoever is logged in.
            return {{"POST", "/control/keepawake/cancel", std::nullopt, true}};
        }
        break;
    case Kind::media:
        return {{"POST", "/control/media/" + std::string(mediaKey->apiPath()), std::nullopt, true}};
    case Kind::pending:
        return {{"GET", "/control/power/pending", std::nullopt, true}};
    case Kind::cancel: {
        std::optional<std::string> body;
        if (cancelId)
            body = jsonBody("id", *cancelId);
        return {{"POST", "/control/power/cancel", body, true}};
    }
    }
    return {};
}

Outcome interpretAnswers(const Command& command, const std::vector<HttpAnswer>& answers,
                         Credential credential) {
    if (answers.empty())
        return {ExitCode::noAnswer, "no answer"};
    const HttpAnswer& first = answers.front();
    if (command.kind == Command::Kind::cancel && command.cancelId && first.status == 404)
        return {ExitCode::failure, "failed: no pending action has id " +
                                       std::to_string(*command.cancelId) + " (HTTP 404)"};
    if (first.status != 200)
        return failed(first, credential);
    const auto json = parsed(first.body);
    if (!json)
        return unexpected(first);

    switch (command.kind) {
    case Command::Kind::status: {
        const auto status = StatusResponse::fromJSON(*json);
        if (!status || !status->status)
            return unexpected(first);
        std::string text = "up";
        if (answers.size() > 1 && answers[1].status == 200) {
            if (const auto versionJson = parsed(answers[1].body)) {
                if (const auto version = VersionResponse::fromJSON(*versionJson))
                    text += ", version " + version->version;
            }
        }
        // Who is at the screen, when the server tells (an older one does not; a protected one
        // only with the password).
        if (answers.size() > 2) {
            const HttpAnswer& info = answers[2];
            if (info.status == 200) {
                if (const auto infoJson = parsed(info.body)) {
                    const auto control = ControlInfoResponse::fromJSON(*infoJson);
                    if (control && control->sessionReported)
                        text += "; " + describeSession(control->session);
                }
            } else if (info.status == 401) {
                text += whoIsAtTheScreenRefused(credential);
            }
        }
        return {ExitCode::success, text};
    }
    case Command::Kind::info: {
        const auto info = ControlInfoResponse::fromJSON(*json);
        if (!info)
            return unexpected(first);
        return {ExitCode::success, describeInfo(*info)};
    }
    case Command::Kind::pending: {
        const auto pending = PendingPowerResponse::fromJSON(*json);
        if (!pending || !pending->status)
            return unexpected(first);
        return {ExitCode::success, describePending(*pending)};
    }
    case Command::Kind::cancel: {
        const auto cancelled = PowerCancelResponse::fromJSON(*json);
        if (!cancelled || !cancelled->status)
            return unexpected(first);
        return {ExitCode::success, describeCancelled(command, cancelled->cancelled)};
    }
    case Command::Kind::power:
    case Command::Kind::keepAwake:
    case Command::Kind::media:
    case Command::Kind::say: {
        const auto status = StatusResponse::fromJSON(*json);
        if (!status || !status->status)
            return unexpected(first);
        return {ExitCode::success, describeSuccess(command)};
    }
    }
    return unexpected(first);
}

std::string resultLine(std::string_view label, const Outcome& outcome) {
    return printable(std::string(label) + ": " + outcome.text);
}

ExitCode overallExitCode(const std::vector<Outcome>& outcomes) {
    for (const auto& outcome : outcomes) {
        if (outcome.code != ExitCode::success)
            return outcome.code;
    }
    return ExitCode::success;
}

} // namespace orv::client
