#include "OrvaneShared/APIModels.hpp"

#include "OrvaneShared/ErrorCategory.hpp"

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
                                       std::string requestedAt, std::string client)
    : id(id), action(std::move(action)), dueAt(std::move(dueAt)),
      requestedAt(std::move(requestedAt)), client(std::move(client)) {}

boost::json::value PendingPowerAction::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["action"] = textValue(action);
    object["dueAt"] = textValue(dueAt);
    object["requestedAt"] = textValue(requestedAt);
    object["client"] = textValue(client);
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
    return PendingPowerAction(id, std::move(action), std::move(dueAt), std::move(requestedAt),
                              std::move(client));
}

const ControlInfoResponse ControlInfoResponse::placeholder{
    true, BatteryInfo(false, std::nullopt, std::nullopt, std::nullopt),
    KeepAwakeInfo(false, std::nullopt), std::nullopt};

ControlInfoResponse::ControlInfoResponse(bool status, BatteryInfo battery, KeepAwakeInfo keepAwake,
                                         std::optional<PendingPowerAction> pendingPower)
    : status(status), battery(std::move(battery)), keepAwake(std::move(keepAwake)),
      pendingPower(std::move(pendingPower)) {}

boost::json::value ControlInfoResponse::toJSON() const {
    boost::json::object object;
    object["status"] = status;
    object["battery"] = battery.toJSON();
    object["keepAwake"] = keepAwake.toJSON();
    // Always present: clients read a null as "nothing pending".
    object["pendingPower"] = pendingPower ? pendingPower->toJSON() : boost::json::value(nullptr);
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
    return ControlInfoResponse(status, std::move(battery), std::move(keepAwake),
                               std::move(pendingPower));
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
                                         std::optional<bool> force)
    : timeout(timeout), force(force) {}

boost::json::value PowerTimeoutRequest::toJSON() const {
    boost::json::object object;
    if (timeout) {
        object["timeout"] = *timeout;
    }
    if (force) {
        object["force"] = *force;
    }
    return object;
}

std::expected<PowerTimeoutRequest, std::error_code>
PowerTimeoutRequest::fromJSON(const boost::json::value& json) {
    ORV_TRY(object, JSONField::asObject(json));
    ORV_TRY(timeout, JSONField::optionalWholeNumber(*object, "timeout"));
    ORV_TRY(force, JSONField::optionalBool(*object, "force"));
    return PowerTimeoutRequest(timeout, force);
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
