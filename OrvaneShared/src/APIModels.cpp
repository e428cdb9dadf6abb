#include "OrvaneShared/APIModels.hpp"

#include "OrvaneShared/ErrorCategory.hpp"
#include "OrvaneShared/Utf8.hpp"

#include <boost/json/array.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace orv {

// Unwraps a std::expected or returns its error from the enclosing function.
#define ORV_TRY(name, expression)                                                                  \
    auto name##Result = (expression);                                                              \
    if (!name##Result) {                                                                           \
        return std::unexpected(name##Result.error());                                              \
    }                                                                                              \
    auto name = std::move(*name##Result)

// ---------------------------------------------------------------------------------------------
// Error categories.

namespace {

struct JSONErrorTable {
    using Enum = JSONError;
    static constexpr const char* name = "orv.JSON";
    static constexpr const char* unknown = "Unknown JSON error.";
    static constexpr ErrorMessage<JSONError> messages[] = {
        {JSONError::invalidJSON, "The text is not valid JSON."},
        {JSONError::typeMismatch, "A JSON value has the wrong type."},
        {JSONError::missingKey, "A required JSON key is missing."},
        {JSONError::nullValue, "A required JSON value is null."},
        {JSONError::notAnInteger, "A JSON number is not an integer."},
        {JSONError::integerOutOfRange, "A JSON integer is outside the signed 64-bit range."},
        {JSONError::invalidUTF8, "A text is not valid UTF-8."},
        {JSONError::nonFiniteNumber, "A number is not finite."},
        {JSONError::duplicateKey, "A JSON object holds the same key twice."},
        {JSONError::unknownKey, "A JSON object holds a key that is not known."},
    };
};

struct KeepAwakeDurationErrorTable {
    using Enum = KeepAwakeDurationError;
    static constexpr const char* name = "orv.KeepAwakeDurationError";
    static constexpr const char* unknown = "Unknown keep-awake duration error.";
    static constexpr ErrorMessage<KeepAwakeDurationError> messages[] = {
        {KeepAwakeDurationError::invalidDuration, "The keep-awake duration is invalid."},
    };
};

} // namespace

const std::error_category& jsonErrorCategory() noexcept {
    return errorCategory<JSONErrorTable>();
}

std::error_code make_error_code(JSONError error) noexcept {
    return tableErrorCode<JSONErrorTable>(error);
}

const std::error_category& keepAwakeDurationErrorCategory() noexcept {
    return errorCategory<KeepAwakeDurationErrorTable>();
}

std::error_code make_error_code(KeepAwakeDurationError error) noexcept {
    return tableErrorCode<KeepAwakeDurationErrorTable>(error);
}

// ---------------------------------------------------------------------------------------------
// Field readers.

namespace JSONField {

namespace {

// The value of `key`, or no value when the key is absent or null.
const boost::json::value* presentValue(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) {
        return nullptr;
    }
    return value;
}

} // namespace

std::expected<const boost::json::object*, std::error_code>
asObject(const boost::json::value& value) {
    if (!value.is_object()) {
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
    return &value.get_object();
}

std::expected<const boost::json::value*, std::error_code>
requiredValue(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    if (value == nullptr) {
        return std::unexpected(make_error_code(JSONError::missingKey));
    }
    if (value->is_null()) {
        return std::unexpected(make_error_code(JSONError::nullValue));
    }
    return value;
}

std::expected<std::int64_t, std::error_code> toInt64(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::int64:
        return value.get_int64();
    case boost::json::kind::uint64:
        // The parser stores only integers above INT64_MAX this way.
        if (value.get_uint64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(make_error_code(JSONError::integerOutOfRange));
        }
        return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::double_: {
        // Integer fields take only numbers written as integers: once parsed into a double, a
        // written fraction may have been rounded away ("1.0000000000000000001"), so a double
        // can never be trusted to have been an exact integer.
        const double number = value.get_double();
        constexpr double twoTo63 = 9223372036854775808.0;
        if (number >= twoTo63 || number <= -twoTo63) {
            return std::unexpected(make_error_code(JSONError::integerOutOfRange));
        }
        return std::unexpected(make_error_code(JSONError::notAnInteger));
    }
    default:
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
}

std::expected<bool, std::error_code> requiredBool(const boost::json::object& object,
                                                  std::string_view key) {
    ORV_TRY(value, requiredValue(object, key));
    if (!value->is_bool()) {
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
    return value->get_bool();
}

std::expected<std::optional<bool>, std::error_code> optionalBool(const boost::json::object& object,
                                                                 std::string_view key) {
    const boost::json::value* value = presentValue(object, key);
    if (value == nullptr) {
        return std::optional<bool>();
    }
    if (!value->is_bool()) {
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
    return std::optional<bool>(value->get_bool());
}

std::expected<std::int64_t, std::error_code> requiredInt64(const boost::json::object& object,
                                                           std::string_view key) {
    ORV_TRY(value, requiredValue(object, key));
    return toInt64(*value);
}

std::expected<std::optional<std::int64_t>, std::error_code>
optionalInt64(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = presentValue(object, key);
    if (value == nullptr) {
        return std::optional<std::int64_t>();
    }
    ORV_TRY(number, toInt64(*value));
    return std::optional<std::int64_t>(number);
}

std::expected<std::optional<std::int64_t>, std::error_code>
optionalWholeNumber(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = presentValue(object, key);
    if (value == nullptr) {
        return std::optional<std::int64_t>();
    }
    switch (value->kind()) {
    case boost::json::kind::int64:
        return std::optional<std::int64_t>(value->get_int64());
    case boost::json::kind::uint64:
        return std::optional<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(
            value->get_uint64(), std::numeric_limits<std::int64_t>::max())));
    case boost::json::kind::double_: {
        const double number = value->get_double();
        if (!std::isfinite(number) || std::trunc(number) != number) {
            return std::unexpected(make_error_code(JSONError::notAnInteger));
        }
        constexpr double twoTo63 = 9223372036854775808.0;
        if (number >= twoTo63) {
            return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
        }
        if (number <= -twoTo63) {
            return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::min());
        }
        return std::optional<std::int64_t>(static_cast<std::int64_t>(number));
    }
    default:
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
}

std::expected<std::string, std::error_code> requiredString(const boost::json::object& object,
                                                           std::string_view key) {
    ORV_TRY(value, requiredValue(object, key));
    if (!value->is_string()) {
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
    const boost::json::string& text = value->get_string();
    return std::string(text.data(), text.size());
}

std::expected<std::optional<std::string>, std::error_code>
optionalString(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = presentValue(object, key);
    if (value == nullptr) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
    const boost::json::string& text = value->get_string();
    return std::optional<std::string>(std::string(text.data(), text.size()));
}

} // namespace JSONField

namespace {

boost::json::value textValue(std::string_view text) {
    return boost::json::value(boost::json::string(text.data(), text.size()));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records.

StatusResponse::StatusResponse(bool status) : status(status) {}

boost::json::value StatusResponse::toJSON() const {
    boost::json::object object;
    object["status"] = status;
    return object;
}

std::expected<StatusResponse, std::error_code>
StatusResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(status, JSONField::requiredBool(*object, "status"));
    return StatusResponse(status);
}

VersionResponse::VersionResponse(std::string version) : version(std::move(version)) {}

boost::json::value VersionResponse::toJSON() const {
    boost::json::object object;
    object["version"] = textValue(version);
    return object;
}

std::expected<VersionResponse, std::error_code>
VersionResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(version, JSONField::requiredString(*object, "version"));
    return VersionResponse(std::move(version));
}

ServerInfoResponse::ServerInfoResponse(std::string computerName,
                                       std::optional<std::string> localName, bool dryRun,
                                       std::string version)
    : computerName(std::move(computerName)), localName(std::move(localName)), dryRun(dryRun),
      version(std::move(version)) {}

boost::json::value ServerInfoResponse::toJSON() const {
    boost::json::object object;
    object["computerName"] = textValue(computerName);
    if (localName) {
        object["localName"] = textValue(*localName);
    }
    object["dryRun"] = dryRun;
    object["version"] = textValue(version);
    return object;
}

std::expected<ServerInfoResponse, std::error_code>
ServerInfoResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(computerName, JSONField::requiredString(*object, "computerName"));
    ORV_TRY(localName, JSONField::optionalString(*object, "localName"));
    ORV_TRY(dryRun, JSONField::requiredBool(*object, "dryRun"));
    ORV_TRY(version, JSONField::requiredString(*object, "version"));
    return ServerInfoResponse(std::move(computerName), std::move(localName), dryRun,
                              std::move(version));
}

ErrorResponse::ErrorResponse(bool status, std::string error)
    : status(status), error(std::move(error)) {}

boost::json::value ErrorResponse::toJSON() const {
    boost::json::object object;
    object["status"] = status;
    object["error"] = textValue(error);
    return object;
}

std::expected<ErrorResponse, std::error_code>
ErrorResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(status, JSONField::requiredBool(*object, "status"));
    ORV_TRY(error, JSONField::requiredString(*object, "error"));
    return ErrorResponse(status, std::move(error));
}

BatteryInfo::BatteryInfo(bool available, std::optional<std::int64_t> percent,
                         std::optional<bool> charging, std::optional<bool> onAcPower)
    : available(available), percent(percent), charging(charging), onAcPower(onAcPower) {}

boost::json::value BatteryInfo::toJSON() const {
    boost::json::object object;
    object["available"] = available;
    if (percent) {
        object["percent"] = *percent;
    }
    if (charging) {
        object["charging"] = *charging;
    }
    if (onAcPower) {
        object["onAcPower"] = *onAcPower;
    }
    return object;
}

std::expected<BatteryInfo, std::error_code> BatteryInfo::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(available, JSONField::requiredBool(*object, "available"));
    ORV_TRY(percent, JSONField::optionalInt64(*object, "percent"));
    ORV_TRY(charging, JSONField::optionalBool(*object, "charging"));
    ORV_TRY(onAcPower, JSONField::optionalBool(*object, "onAcPower"));
    return BatteryInfo(available, percent, charging, onAcPower);
}

KeepAwakeInfo::KeepAwakeInfo(bool active, std::optional<std::string> expiresAt)
    : active(active), expiresAt(std::move(expiresAt)) {}

boost::json::value KeepAwakeInfo::toJSON() const {
    boost::json::object object;
    object["active"] = active;
    // Always present: clients read a null as "no expiry".
    object["expiresAt"] = expiresAt ? textValue(*expiresAt) : boost::json::value(nullptr);
    return object;
}

std::expected<KeepAwakeInfo, std::error_code>
KeepAwakeInfo::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(active, JSONField::requiredBool(*object, "active"));
    ORV_TRY(expiresAt, JSONField::optionalString(*object, "expiresAt"));
    return KeepAwakeInfo(active, std::move(expiresAt));
}

PendingPowerAction::PendingPowerAction(std::int64_t id, std::string action, std::string dueAt,
                                       std::string requestedAt, std::string client,
                                       std::optional<std::int64_t> ifIdle)
    : id(id), action(std::move(action)), dueAt(std::move(dueAt)),
      requestedAt(std::move(requestedAt)), client(std::move(client)), ifIdle(ifIdle) {}

boost::json::value PendingPowerAction::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["action"] = textValue(action);
    object["dueAt"] = textValue(dueAt);
    object["requestedAt"] = textValue(requestedAt);
    object["client"] = textValue(client);
    if (ifIdle) {
        object["ifIdle"] = *ifIdle;
    }
    return object;
}

std::expected<PendingPowerAction, std::error_code>
PendingPowerAction::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(id, JSONField::requiredInt64(*object, "id"));
    ORV_TRY(action, JSONField::requiredString(*object, "action"));
    ORV_TRY(dueAt, JSONField::requiredString(*object, "dueAt"));
    ORV_TRY(requestedAt, JSONField::requiredString(*object, "requestedAt"));
    ORV_TRY(client, JSONField::requiredString(*object, "client"));
    ORV_TRY(ifIdle, JSONField::optionalInt64(*object, "ifIdle"));
    return PendingPowerAction(id, std::move(action), std::move(dueAt), std::move(requestedAt),
                              std::move(client), ifIdle);
}

SessionInfo::SessionInfo(std::string user, std::optional<bool> locked,
                         std::optional<std::int64_t> idleSeconds,
                         std::optional<std::string> activeSince)
    : user(std::move(user)), locked(locked), idleSeconds(idleSeconds),
      activeSince(std::move(activeSince)) {}

boost::json::value SessionInfo::toJSON() const {
    boost::json::object object;
    object["user"] = textValue(user);
    // Always present: a null says "the desktop does not tell".
    object["locked"] = locked ? boost::json::value(*locked) : boost::json::value(nullptr);
    object["idleSeconds"] =
        idleSeconds ? boost::json::value(*idleSeconds) : boost::json::value(nullptr);
    object["activeSince"] = activeSince ? textValue(*activeSince) : boost::json::value(nullptr);
    return object;
}

std::expected<SessionInfo, std::error_code> SessionInfo::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(user, JSONField::requiredString(*object, "user"));
    ORV_TRY(locked, JSONField::optionalBool(*object, "locked"));
    ORV_TRY(idleSeconds, JSONField::optionalInt64(*object, "idleSeconds"));
    ORV_TRY(activeSince, JSONField::optionalString(*object, "activeSince"));
    return SessionInfo(std::move(user), locked, idleSeconds, std::move(activeSince));
}

const ControlInfoResponse ControlInfoResponse::placeholder{
    true, BatteryInfo(false, std::nullopt, std::nullopt, std::nullopt),
    KeepAwakeInfo(false, std::nullopt), std::nullopt, std::nullopt};

ControlInfoResponse::ControlInfoResponse(bool status, BatteryInfo battery, KeepAwakeInfo keepAwake,
                                         std::optional<PendingPowerAction> pendingPower,
                                         std::optional<SessionInfo> session)
    : status(status), battery(std::move(battery)), keepAwake(std::move(keepAwake)),
      pendingPower(std::move(pendingPower)), session(std::move(session)) {}

boost::json::value ControlInfoResponse::toJSON() const {
    boost::json::object object;
    object["status"] = status;
    object["battery"] = battery.toJSON();
    object["keepAwake"] = keepAwake.toJSON();
    // Always present: clients read a null as "nothing pending".
    object["pendingPower"] = pendingPower ? pendingPower->toJSON() : boost::json::value(nullptr);
    // Always present: clients read a null as "nobody at the screen".
    object["session"] = session ? session->toJSON() : boost::json::value(nullptr);
    return object;
}

std::expected<ControlInfoResponse, std::error_code>
ControlInfoResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(status, JSONField::requiredBool(*object, "status"));
    ORV_TRY(batteryJSON, JSONField::requiredValue(*object, "battery"));
    ORV_TRY(battery, BatteryInfo::fromJSON(*batteryJSON));
    ORV_TRY(keepAwakeJSON, JSONField::requiredValue(*object, "keepAwake"));
    ORV_TRY(keepAwake, KeepAwakeInfo::fromJSON(*keepAwakeJSON));
    std::optional<PendingPowerAction> pendingPower;
    if (const auto* pendingJSON = object->if_contains("pendingPower");
        pendingJSON != nullptr && !pendingJSON->is_null()) {
        ORV_TRY(pending, PendingPowerAction::fromJSON(*pendingJSON));
        pendingPower = std::move(pending);
    }
    std::optional<SessionInfo> session;
    const auto* sessionJSON = object->if_contains("session");
    if (sessionJSON != nullptr && !sessionJSON->is_null()) {
        ORV_TRY(atScreen, SessionInfo::fromJSON(*sessionJSON));
        session = std::move(atScreen);
    }
    ControlInfoResponse response(status, std::move(battery), std::move(keepAwake),
                                 std::move(pendingPower), std::move(session));
    response.sessionReported = sessionJSON != nullptr;
    return response;
}

KeepAwakeDurationRequest::KeepAwakeDurationRequest(std::optional<std::int64_t> duration)
    : duration(duration) {}

boost::json::value KeepAwakeDurationRequest::toJSON() const {
    boost::json::object object;
    if (duration) {
        object["duration"] = *duration;
    }
    return object;
}

std::expected<KeepAwakeDurationRequest, std::error_code>
KeepAwakeDurationRequest::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(duration, JSONField::optionalWholeNumber(*object, "duration"));
    return KeepAwakeDurationRequest(duration);
}

std::expected<KeepAwakeDurationMode, std::error_code>
KeepAwakeDurationRequest::resolvedMode(const std::optional<KeepAwakeDurationRequest>& request) {
    if (!request || !request->duration) {
        return KeepAwakeDurationMode::indefinite();
    }
    const std::int64_t duration = *request->duration;
    if (duration < 0) {
        return std::unexpected(make_error_code(KeepAwakeDurationError::invalidDuration));
    }
    if (duration == 0) {
        return KeepAwakeDurationMode::off();
    }
    return KeepAwakeDurationMode::timed(duration);
}

PowerTimeoutRequest::PowerTimeoutRequest(std::optional<std::int64_t> timeout,
                                         std::optional<bool> force,
                                         std::optional<std::int64_t> ifIdle)
    : timeout(timeout), force(force), ifIdle(ifIdle) {}

boost::json::value PowerTimeoutRequest::toJSON() const {
    boost::json::object object;
    if (timeout) {
        object["timeout"] = *timeout;
    }
    if (force) {
        object["force"] = *force;
    }
    if (ifIdle) {
        object["ifIdle"] = *ifIdle;
    }
    return object;
}

std::expected<PowerTimeoutRequest, std::error_code>
PowerTimeoutRequest::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(timeout, JSONField::optionalWholeNumber(*object, "timeout"));
    ORV_TRY(force, JSONField::optionalBool(*object, "force"));
    ORV_TRY(ifIdle, JSONField::optionalWholeNumber(*object, "ifIdle"));
    if (ifIdle && *ifIdle < 0) {
        return std::unexpected(make_error_code(JSONError::integerOutOfRange));
    }
    return PowerTimeoutRequest(timeout, force, ifIdle);
}

std::int64_t
PowerTimeoutRequest::resolvedTimeout(const std::optional<PowerTimeoutRequest>& request) {
    if (!request || !request->timeout || *request->timeout < 0) {
        return 0;
    }
    return *request->timeout;
}

bool PowerTimeoutRequest::resolvedForce(const std::optional<PowerTimeoutRequest>& request) {
    return request && request->force.value_or(false);
}

ScreenMessageRequest::ScreenMessageRequest(std::string message, std::optional<std::string> title)
    : title(std::move(title)), message(std::move(message)) {}

boost::json::value ScreenMessageRequest::toJSON() const {
    boost::json::object object;
    if (title) {
        object["title"] = textValue(*title);
    }
    object["message"] = textValue(message);
    return object;
}

std::expected<ScreenMessageRequest, std::error_code>
ScreenMessageRequest::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(title, JSONField::optionalString(*object, "title"));
    ORV_TRY(message, JSONField::requiredString(*object, "message"));
    return ScreenMessageRequest(std::move(message), std::move(title));
}

namespace {

// Why `text` cannot be shown as the title or message, if it cannot.
std::optional<std::string> textProblem(std::string_view text, std::size_t longest, bool multiline) {
    if (!utf8::isValid(text)) {
        return "not valid UTF-8";
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return "empty";
    }
    if (codePointCount(text) > longest) {
        return "longer than " + std::to_string(longest) + " characters";
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool allowed = multiline && (c == '\n' || c == '\r' || c == '\t');
        // C0 controls and DEL; C1 controls are U+0080-U+009F, encoded as C2 80 - C2 9F.
        const bool c1 =
            c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (((c < 0x20 || c == 0x7F) && !allowed) || c1) {
            return std::string("control characters");
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ScreenMessageRequest::problem() const {
    if (title) {
        if (auto why = textProblem(*title, longestTitle, false)) {
            return "Invalid title: " + *why;
        }
    }
    if (auto why = textProblem(message, longestMessage, true)) {
        return "Invalid message: " + *why;
    }
    return std::nullopt;
}

std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t length = utf8::sequenceLength(text);
        text.remove_prefix(length == 0 ? 1 : length);
        ++count;
    }
    return count;
}

PendingPowerResponse::PendingPowerResponse(bool status, std::vector<PendingPowerAction> pending)
    : status(status), pending(std::move(pending)) {}

boost::json::value PendingPowerResponse::toJSON() const {
    boost::json::array list;
    for (const PendingPowerAction& action : pending) {
        list.push_back(action.toJSON());
    }
    boost::json::object object;
    object["status"] = status;
    object["pending"] = std::move(list);
    return object;
}

std::expected<PendingPowerResponse, std::error_code>
PendingPowerResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(status, JSONField::requiredBool(*object, "status"));
    ORV_TRY(listJSON, JSONField::requiredValue(*object, "pending"));
    if (!listJSON->is_array()) {
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    }
    std::vector<PendingPowerAction> pending;
    for (const boost::json::value& entry : listJSON->get_array()) {
        ORV_TRY(action, PendingPowerAction::fromJSON(entry));
        pending.push_back(std::move(action));
    }
    return PendingPowerResponse(status, std::move(pending));
}

PowerCancelRequest::PowerCancelRequest(std::optional<std::int64_t> id) : id(id) {}

boost::json::value PowerCancelRequest::toJSON() const {
    boost::json::object object;
    if (id) {
        object["id"] = *id;
    }
    return object;
}

std::expected<PowerCancelRequest, std::error_code>
PowerCancelRequest::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(id, JSONField::optionalInt64(*object, "id"));
    return PowerCancelRequest(id);
}

DeviceTokenRequest::DeviceTokenRequest(std::string name) : name(std::move(name)) {}

boost::json::value DeviceTokenRequest::toJSON() const {
    boost::json::object object;
    object["name"] = textValue(name);
    return object;
}

std::expected<DeviceTokenRequest, std::error_code>
DeviceTokenRequest::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(name, JSONField::requiredString(*object, "name"));
    return DeviceTokenRequest(std::move(name));
}

PowerCancelResponse::PowerCancelResponse(bool status, std::int64_t cancelled)
    : status(status), cancelled(cancelled) {}

boost::json::value PowerCancelResponse::toJSON() const {
    boost::json::object object;
    object["status"] = status;
    object["cancelled"] = cancelled;
    return object;
}

std::expected<PowerCancelResponse, std::error_code>
PowerCancelResponse::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(status, JSONField::requiredBool(*object, "status"));
    ORV_TRY(cancelled, JSONField::requiredInt64(*object, "cancelled"));
    return PowerCancelResponse(status, cancelled);
}

} // namespace orv
