// JSON bodies of the HTTP API, the names of power actions and media keys, and APIJSON, the one
// JSON encoder and decoder of the library (also used for the password and user settings files).
//
// Records follow one convention so that every body is read the same strict way:
//   boost::json::value toJSON() const;
//   static std::expected<T, std::error_code> fromJSON(const boost::json::value&);
// Decoding fails on wrong JSON types, missing required keys, nulls in required fields and
// integers that are not plain signed 64-bit integers; unknown keys are ignored; an optional
// field that is missing or null has no value. A request body is read more strictly still
// (JSONDecoder::decodeRequest): each request record lists the keys its body may hold in
//   static constexpr std::string_view bodyKeys[];
// and any other key, or any key given twice, is refused.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orv {

// ---------------------------------------------------------------------------------------------
// Errors of reading and writing JSON.

enum class JSONError {
    invalidJSON = 1,   // not well-formed JSON (or not valid UTF-8)
    typeMismatch,      // a value of the wrong JSON type
    missingKey,        // a required key is absent
    nullValue,         // a required field is null
    notAnInteger,      // an integer field holds a number with a fraction or an exponent
    integerOutOfRange, // an integer field holds a number outside signed 64-bit
    invalidUTF8,       // encoding: a text is not valid UTF-8
    nonFiniteNumber,   // encoding: NaN or infinity has no JSON form
    duplicateKey,      // reading a request: an object holds the same key twice
    unknownKey,        // reading a request: a key the request does not know
};

// The one failure of KeepAwakeDurationRequest::resolvedMode; the daemon words the answer.
enum class KeepAwakeDurationError { invalidDuration = 1 };

} // namespace orv

template <> struct std::is_error_code_enum<orv::JSONError> : std::true_type {};
template <> struct std::is_error_code_enum<orv::KeepAwakeDurationError> : std::true_type {};

namespace orv {

const std::error_category& jsonErrorCategory() noexcept;
std::error_code make_error_code(JSONError error) noexcept;
const std::error_category& keepAwakeDurationErrorCategory() noexcept;
std::error_code make_error_code(KeepAwakeDurationError error) noexcept;

// Strict readers of one field of a JSON object, shared by every record of the library.
namespace JSONField {
std::expected<const boost::json::object*, std::error_code>
asObject(const boost::json::value& value);
std::expected<bool, std::error_code> requiredBool(const boost::json::object& object,
                                                  std::string_view key);
std::expected<std::optional<bool>, std::error_code> optionalBool(const boost::json::object& object,
                                                                 std::string_view key);
std::expected<std::int64_t, std::error_code> requiredInt64(const boost::json::object& object,
                                                           std::string_view key);
std::expected<std::optional<std::int64_t>, std::error_code>
optionalInt64(const boost::json::object& object, std::string_view key);
// A number of whole seconds as clients send it: any JSON number with an integral value, in
// whatever form (30, 30.0, 3e1), beyond signed 64-bit clamped to its ends; absent or null gives
// no value; a fraction (30.5) is notAnInteger, anything but a number typeMismatch.
std::expected<std::optional<std::int64_t>, std::error_code>
optionalWholeNumber(const boost::json::object& object, std::string_view key);
std::expected<std::string, std::error_code> requiredString(const boost::json::object& object,
                                                           std::string_view key);
std::expected<std::optional<std::string>, std::error_code>
optionalString(const boost::json::object& object, std::string_view key);
// The value of a required key that must not be null (any type); for nested records.
std::expected<const boost::json::value*, std::error_code>
requiredValue(const boost::json::object& object, std::string_view key);
// A JSON number as a signed 64-bit integer: only numbers written as integers qualify.
std::expected<std::int64_t, std::error_code> toInt64(const boost::json::value& value);
} // namespace JSONField

// ---------------------------------------------------------------------------------------------
// Records.

// The body of every plain success answer.
struct StatusResponse {
    bool status;

    explicit StatusResponse(bool status);
    boost::json::value toJSON() const;
    static std::expected<StatusResponse, std::error_code> fromJSON(const boost::json::value& json);
};

// The body of the version request.
struct VersionResponse {
    std::string version;

    explicit VersionResponse(std::string version);
    boost::json::value toJSON() const;
    static std::expected<VersionResponse, std::error_code> fromJSON(const boost::json::value& json);
};

// The body of the server description: what the control page shows before it knows whether a
// password is needed, all of it public already. `computerName` is the advertised computer name
// (the TXT record's "hostname"), `localName` the name the machine answers to by multicast DNS
// ("studio.local"; left out of the JSON when unknown), `dryRun` whether control actions are only
// logged.
struct ServerInfoResponse {
    std::string computerName;
    std::optional<std::string> localName;
    bool dryRun;
    std::string version;

    ServerInfoResponse(std::string computerName, std::optional<std::string> localName, bool dryRun,
                       std::string version);
    boost::json::value toJSON() const;
    static std::expected<ServerInfoResponse, std::error_code>
    fromJSON(const boost::json::value& json);

    bool operator==(const ServerInfoResponse&) const = default;
};

// The body of every failure answer.
struct ErrorResponse {
    bool status;
    std::string error;

    ErrorResponse(bool status, std::string error);
    boost::json::value toJSON() const;
    static std::expected<ErrorResponse, std::error_code> fromJSON(const boost::json::value& json);
};

// Battery state inside the control information; empty optionals are left out of the JSON.
struct BatteryInfo {
    bool available;
    std::optional<std::int64_t> percent;
    std::optional<bool> charging;
    std::optional<bool> onAcPower;

    explicit BatteryInfo(bool available, std::optional<std::int64_t> percent = std::nullopt,
                         std::optional<bool> charging = std::nullopt,
                         std::optional<bool> onAcPower = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<BatteryInfo, std::error_code> fromJSON(const boost::json::value& json);
};

// Keep-awake state inside the control information. "expiresAt" is always written, null when
// there is no expiry.
struct KeepAwakeInfo {
    bool active;
    std::optional<std::string> expiresAt;

    explicit KeepAwakeInfo(bool active, std::optional<std::string> expiresAt = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<KeepAwakeInfo, std::error_code> fromJSON(const boost::json::value& json);
};

// A power action that waits for its time (or for an inhibitor to go), as the pending list and
// the control information show it. Times are ISO 8601 internet date and time in UTC without
// fractions; `client` names who asked as log lines do ("[IPv4]192.168.1.20:52344").
struct PendingPowerAction {
    std::int64_t id;
    std::string action; // "shutdown", "reboot", "sleep" or "lock"
    std::string dueAt;
    std::string requestedAt;
    std::string client;
    // Carried out only when nobody has used the computer for this many seconds (see
    // PowerTimeoutRequest::ifIdle); written only when set.
    std::optional<std::int64_t> ifIdle;

    PendingPowerAction(std::int64_t id, std::string action, std::string dueAt,
                       std::string requestedAt, std::string client,
                       std::optional<std::int64_t> ifIdle = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<PendingPowerAction, std::error_code>
    fromJSON(const boost::json::value& json);

    bool operator==(const PendingPowerAction&) const = default;
};

// Who is at the computer's screen, inside the control information. Every key is always
// written: `locked` is null where the desktop does not say whether it is locked, `idleSeconds`
// null where it does not say how long nobody has used it, `activeSince` (ISO 8601 in UTC,
// whole seconds) null where unknown.
struct SessionInfo {
    std::string user;
    std::optional<bool> locked;
    std::optional<std::int64_t> idleSeconds;
    std::optional<std::string> activeSince;

    explicit SessionInfo(std::string user, std::optional<bool> locked = std::nullopt,
                         std::optional<std::int64_t> idleSeconds = std::nullopt,
                         std::optional<std::string> activeSince = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<SessionInfo, std::error_code> fromJSON(const boost::json::value& json);

    bool operator==(const SessionInfo&) const = default;
};

// The body of the control information request. "pendingPower" is always written: the pending
// power action due first, or null; a body without it (an older server) reads as none.
// "session" is always written too: who is at the screen, or null when nobody is; a body
// without it (an older server) reads as none, and `sessionReported` tells the two apart.
struct ControlInfoResponse {
    bool status;
    BatteryInfo battery;
    KeepAwakeInfo keepAwake;
    std::optional<PendingPowerAction> pendingPower;
    std::optional<SessionInfo> session;
    // Decoding: whether the body had the "session" key (null or not). Always true otherwise.
    bool sessionReported = true;

    // status true, no battery, keep-awake inactive without expiry, nothing pending, nobody at
    // the screen.
    static const ControlInfoResponse placeholder;

    ControlInfoResponse(bool status, BatteryInfo battery, KeepAwakeInfo keepAwake,
                        std::optional<PendingPowerAction> pendingPower = std::nullopt,
                        std::optional<SessionInfo> session = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<ControlInfoResponse, std::error_code>
    fromJSON(const boost::json::value& json);
};

// What a keep-awake request asks for.
class KeepAwakeDurationMode {
public:
    enum class Kind { timed, indefinite, off };

    static KeepAwakeDurationMode timed(std::int64_t seconds) {
        return KeepAwakeDurationMode(Kind::timed, seconds);
    }
    static KeepAwakeDurationMode indefinite() { return KeepAwakeDurationMode(Kind::indefinite, 0); }
    static KeepAwakeDurationMode off() { return KeepAwakeDurationMode(Kind::off, 0); }

    Kind kind() const { return kind_; }
    bool isTimed() const { return kind_ == Kind::timed; }
    // The payload of `timed`; 0 for the other cases.
    std::int64_t seconds() const { return seconds_; }

    bool operator==(const KeepAwakeDurationMode&) const = default;

private:
    KeepAwakeDurationMode(Kind kind, std::int64_t seconds) : kind_(kind), seconds_(seconds) {}

    Kind kind_;
    std::int64_t seconds_;
};

// The body of the request that starts keeping the computer awake.
struct KeepAwakeDurationRequest {
    std::optional<std::int64_t> duration;
    static constexpr std::string_view bodyKeys[] = {"duration"};

    explicit KeepAwakeDurationRequest(std::optional<std::int64_t> duration = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<KeepAwakeDurationRequest, std::error_code>
    fromJSON(const boost::json::value& json);

    // No request or no duration: indefinite; below 0: invalidDuration; 0: off; else timed.
    static std::expected<KeepAwakeDurationMode, std::error_code>
    resolvedMode(const std::optional<KeepAwakeDurationRequest>& request);
};

// The optional body of a power action request. `force` true carries the action out when it is
// due even while another program blocks it with an inhibitor (an upgrade in progress).
// `ifIdle` N carries it out only when nobody has used the computer for N seconds: a whole
// number, 0 or more (a negative one fails decoding with integerOutOfRange).
struct PowerTimeoutRequest {
    std::optional<std::int64_t> timeout;
    std::optional<bool> force;
    std::optional<std::int64_t> ifIdle;
    static constexpr std::string_view bodyKeys[] = {"timeout", "force", "ifIdle"};

    explicit PowerTimeoutRequest(std::optional<std::int64_t> timeout = std::nullopt,
                                 std::optional<bool> force = std::nullopt,
                                 std::optional<std::int64_t> ifIdle = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<PowerTimeoutRequest, std::error_code>
    fromJSON(const boost::json::value& json);

    // The delay in seconds, never negative: no request, no timeout or a negative one give 0.
    static std::int64_t resolvedTimeout(const std::optional<PowerTimeoutRequest>& request);
    // True only for a request whose `force` is true.
    static bool resolvedForce(const std::optional<PowerTimeoutRequest>& request);
};

// The body of a message to the person at the screen: its text and an optional title (the
// daemon gives one naming who sent it when there is none). Decoding checks only the JSON types
// (a missing "message" is missingKey); `problem` checks the texts.
struct ScreenMessageRequest {
    // Longest texts, in Unicode code points.
    static constexpr std::size_t longestTitle = 100;
    static constexpr std::size_t longestMessage = 1000;

    std::optional<std::string> title;
    std::string message;

    explicit ScreenMessageRequest(std::string message,
                                  std::optional<std::string> title = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<ScreenMessageRequest, std::error_code>
    fromJSON(const boost::json::value& json);

    // Why the texts cannot be shown, as the answer says it ("Invalid message: longer than 1000
    // characters"); none when they can. Both must be well-formed UTF-8, not empty and not only
    // white space, within their length, and free of control characters other than line feed,
    // carriage return and tab in the message.
    std::optional<std::string> problem() const;
};

// The number of Unicode code points of well-formed UTF-8 text (each byte of an ill-formed
// sequence counts as one).
std::size_t codePointCount(std::string_view text);

// The body of the pending-actions request: the waiting power actions in the order they run.
struct PendingPowerResponse {
    bool status;
    std::vector<PendingPowerAction> pending;

    PendingPowerResponse(bool status, std::vector<PendingPowerAction> pending);
    boost::json::value toJSON() const;
    static std::expected<PendingPowerResponse, std::error_code>
    fromJSON(const boost::json::value& json);
};

// The optional body of the cancel request: the action to cancel; none (no body, {}, a null
// id) cancels every waiting action. The id is an integer written as one.
struct PowerCancelRequest {
    std::optional<std::int64_t> id;
    static constexpr std::string_view bodyKeys[] = {"id"};

    explicit PowerCancelRequest(std::optional<std::int64_t> id = std::nullopt);
    boost::json::value toJSON() const;
    static std::expected<PowerCancelRequest, std::error_code>
    fromJSON(const boost::json::value& json);
};

// The body of the request that pairs a device: the name it is listed under on the server
// (DeviceTokenRecords::isValidName says which names are taken).
struct DeviceTokenRequest {
    std::string name;
    static constexpr std::string_view bodyKeys[] = {"name"};

    explicit DeviceTokenRequest(std::string name);
    boost::json::value toJSON() const;
    static std::expected<DeviceTokenRequest, std::error_code>
    fromJSON(const boost::json::value& json);
};

// The body of the answer to a cancel request: how many actions were cancelled.
struct PowerCancelResponse {
    bool status;
    std::int64_t cancelled;

    PowerCancelResponse(bool status, std::int64_t cancelled);
    boost::json::value toJSON() const;
    static std::expected<PowerCancelResponse, std::error_code>
    fromJSON(const boost::json::value& json);
};

// ---------------------------------------------------------------------------------------------
// Power actions and media keys: value types whose text value is also their API path segment.

class PowerAction {
public:
    enum Value { shutdown, reboot, sleep, hibernate, lock };

    constexpr PowerAction(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    constexpr Value value() const { return value_; }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case shutdown:
            return "shutdown";
        case reboot:
            return "reboot";
        case sleep:
            return "sleep";
        case hibernate:
            return "hibernate";
        case lock:
            return "lock";
        }
        return {};
    }

    // The case whose text value equals `text` exactly (case-sensitive, untrimmed).
    static constexpr std::optional<PowerAction> fromRawValue(std::string_view text) {
        for (Value candidate : {shutdown, reboot, sleep, hibernate, lock}) {
            if (PowerAction(candidate).rawValue() == text) {
                return PowerAction(candidate);
            }
        }
        return std::nullopt;
    }

private:
    Value value_;
};

class MediaKey {
public:
    enum Value { play, pause, stop, next, previous, volumeUp, volumeDown, mute };

    // All eight keys in declaration order.
    static const std::array<MediaKey, 8> allCases;

    constexpr MediaKey(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    constexpr Value value() const { return value_; }

    constexpr std::string_view rawValue() const {
        switch (value_) {
        case play:
            return "play";
        case pause:
            return "pause";
        case stop:
            return "stop";
        case next:
            return "next";
        case previous:
            return "previous";
        case volumeUp:
            return "volume-up";
        case volumeDown:
            return "volume-down";
        case mute:
            return "mute";
        }
        return {};
    }
    // The API path segment of a key is its text value.
    constexpr std::string_view apiPath() const { return rawValue(); }

    // The key whose text value equals `text` exactly (case-sensitive, untrimmed).
    static constexpr std::optional<MediaKey> fromRawValue(std::string_view text) {
        for (Value candidate : {play, pause, stop, next, previous, volumeUp, volumeDown, mute}) {
            if (MediaKey(candidate).rawValue() == text) {
                return MediaKey(candidate);
            }
        }
        return std::nullopt;
    }
    static constexpr std::optional<MediaKey> fromApiPath(std::string_view path) {
        return fromRawValue(path);
    }

private:
    Value value_;
};

inline constexpr std::array<MediaKey, 8> MediaKey::allCases = {
    MediaKey::play,     MediaKey::pause,    MediaKey::stop,       MediaKey::next,
    MediaKey::previous, MediaKey::volumeUp, MediaKey::volumeDown, MediaKey::mute,
};

// ---------------------------------------------------------------------------------------------
// APIJSON: the shared encoder and decoder. Both are immutable after creation and safe to use
// from several threads at once.

namespace detail {
template <class T>
concept JSONEncodable = requires(const T& value) {
    { value.toJSON() } -> std::convertible_to<boost::json::value>;
};
template <class T>
concept JSONDecodable = requires(const boost::json::value& json) {
    { T::fromJSON(json) } -> std::same_as<std::expected<T, std::error_code>>;
};
template <class T>
concept JSONRequest = JSONDecodable<T> && requires {
    {std::span<const std::string_view>(T::bodyKeys)};
};
} // namespace detail

// Writes object keys in ascending order, compactly, with "/" escaped as "\/" and no trailing
// newline.
class JSONEncoder {
public:
    // Fails with JSONError::invalidUTF8 or JSONError::nonFiniteNumber.
    std::expected<std::string, std::error_code> encodeJSON(const boost::json::value& json) const;

    template <class T> std::expected<std::string, std::error_code> encode(const T& value) const {
        if constexpr (std::is_same_v<T, boost::json::value>) {
            return encodeJSON(value);
        } else {
            static_assert(detail::JSONEncodable<T>, "T needs a toJSON() const member");
            return encodeJSON(value.toJSON());
        }
    }

    // Never fails: invalid UTF-8 is replaced by U+FFFD and non-finite numbers by null. For
    // writers that must produce a body whatever happens.
    std::string encodeValue(const boost::json::value& json) const;
};

// Standard, strict JSON reading: the whole text must be one JSON value (no comments, no
// trailing commas, valid UTF-8), then the record's own strict field rules apply.
class JSONDecoder {
public:
    std::expected<boost::json::value, std::error_code> parse(std::string_view text) const;

    template <class T> std::expected<T, std::error_code> decode(std::string_view text) const {
        auto json = parse(text);
        if (!json) {
            return std::unexpected(json.error());
        }
        if constexpr (std::is_same_v<T, boost::json::value>) {
            return json;
        } else {
            static_assert(detail::JSONDecodable<T>,
                          "T needs static std::expected<T, std::error_code> fromJSON(value)");
            return T::fromJSON(*json);
        }
    }

    // A request body: what `decode` checks, and before the record's own rules, no object may
    // hold a key twice (JSONError::duplicateKey; a parser keeps only one of them) and a
    // top-level object only the keys in T::bodyKeys, letter case included
    // (JSONError::unknownKey). A misspelt or doubled key is refused rather than ignored, so
    // that it cannot quietly change what the request asks for.
    template <class T>
    std::expected<T, std::error_code> decodeRequest(std::string_view text) const {
        static_assert(detail::JSONRequest<T>, "T needs fromJSON and a bodyKeys array");
        auto json = parseRequest(text, T::bodyKeys);
        if (!json) {
            return std::unexpected(json.error());
        }
        return T::fromJSON(*json);
    }

    // `parse`, then the key rules of decodeRequest with `knownKeys` as the top level's keys.
    std::expected<boost::json::value, std::error_code>
    parseRequest(std::string_view text, std::span<const std::string_view> knownKeys) const;
};

namespace APIJSON {
const JSONEncoder& encoder();
const JSONDecoder& decoder();

// The encoded bytes, or no value when encoding fails (the reason is dropped).
template <class T> std::optional<std::string> encode(const T& value) {
    auto encoded = encoder().encode(value);
    if (!encoded) {
        return std::nullopt;
    }
    return std::move(*encoded);
}
} // namespace APIJSON

} // namespace orv
