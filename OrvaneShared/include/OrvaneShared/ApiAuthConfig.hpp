// The API password record that the password file "api-auth.json" holds, and the one check of
// whether a record can be used: the daemon's store applies it when it loads the file, the
// privileged helper before it writes one. Header-only (the helper links nothing of the
// system); the record's JSON conversion for the rest of the library is in
// ApiAuthConfigStore.cpp.
#pragma once

#include "OrvaneShared/Base64.hpp"
#include "OrvaneShared/PasswordHasher.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace orv {

// The record kept in the password file. Its JSON keys are the field names.
struct ApiAuthConfig {
    bool passwordEnabled = false;
    std::string passwordHash; // base64 of the derived key, or empty
    std::string passwordSalt; // base64 of the salt, or empty

    // Enabled and both texts present. Records read from a file have passed
    // ApiAuthRecord::fromJSON, so enabled ones hold usable texts.
    bool isProtectionActive() const;

    // passwordEnabled false with both texts empty: the record whenever no file is usable.
    static ApiAuthConfig disabled() { return {}; }

    bool operator==(const ApiAuthConfig&) const = default;

    boost::json::value toJSON() const;
    // As ApiAuthRecord::fromJSON, with its defects as error codes: JSONError for the JSON's
    // shape, ApiAuthConfigError for texts that cannot be used.
    static std::expected<ApiAuthConfig, std::error_code> fromJSON(const boost::json::value& json);
};

// Why a password file's content is not a usable record.
enum class ApiAuthRecordDefect {
    notJSON = 1,  // the bytes are not one JSON text
    notAnObject,  // the JSON is not an object
    missingKey,   // "passwordEnabled", "passwordHash" or "passwordSalt" is absent
    nullValue,    // one of them is null
    typeMismatch, // they are not boolean, text and text
    unusableHash, // enabled, and the hash is not the base64 text of a 32-byte key
    unusableSalt, // enabled, and the salt is not the base64 text of a 16-byte salt
};

// The errors of an enabled record whose texts cannot be used.
enum class ApiAuthConfigError {
    unusableHash = 1,
    unusableSalt,
};

const std::error_category& apiAuthConfigErrorCategory() noexcept;
std::error_code make_error_code(ApiAuthConfigError e) noexcept;

namespace ApiAuthRecord {

inline constexpr const char* unusableHashMessage =
    "The password hash is not the base64 text of a 32-byte key";
inline constexpr const char* unusableSaltMessage =
    "The password salt is not the base64 text of a 16-byte salt";

// Whether `text` is the base64 text (as base64::encode makes it) of exactly `length` bytes.
inline bool encodesBytes(std::string_view text, std::int64_t length) {
    const auto bytes = base64::decode(text);
    return bytes && bytes->size() == static_cast<std::size_t>(length);
}

// The record a JSON value holds. All three keys are required with their JSON types (boolean,
// text, text), checked in that order; other keys are ignored. An enabled record must hold the
// texts PasswordHasher makes: a 32-byte key and a 16-byte salt in base64. A disabled record's
// texts are not looked at.
inline std::expected<ApiAuthConfig, ApiAuthRecordDefect> fromJSON(const boost::json::value& json) {
    const auto* object = json.if_object();
    if (object == nullptr) {
        return std::unexpected(ApiAuthRecordDefect::notAnObject);
    }
    const auto field =
        [&](std::string_view key,
            bool boolean) -> std::expected<const boost::json::value*, ApiAuthRecordDefect> {
        const auto* value = object->if_contains(key);
        if (value == nullptr) {
            return std::unexpected(ApiAuthRecordDefect::missingKey);
        }
        if (value->is_null()) {
            return std::unexpected(ApiAuthRecordDefect::nullValue);
        }
        if (boolean ? !value->is_bool() : !value->is_string()) {
            return std::unexpected(ApiAuthRecordDefect::typeMismatch);
        }
        return value;
    };
    const auto enabled = field("passwordEnabled", true);
    if (!enabled) {
        return std::unexpected(enabled.error());
    }
    const auto hash = field("passwordHash", false);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    const auto salt = field("passwordSalt", false);
    if (!salt) {
        return std::unexpected(salt.error());
    }
    ApiAuthConfig config{(*enabled)->get_bool(), std::string((*hash)->get_string()),
                         std::string((*salt)->get_string())};
    if (config.passwordEnabled) {
        if (!encodesBytes(config.passwordHash, PasswordHasher::hashLength)) {
            return std::unexpected(ApiAuthRecordDefect::unusableHash);
        }
        if (!encodesBytes(config.passwordSalt, PasswordHasher::saltLength)) {
            return std::unexpected(ApiAuthRecordDefect::unusableSalt);
        }
    }
    return config;
}

// The record in a password file's bytes, read as every JSON text of the system is read
// (Boost.JSON's strict defaults).
inline std::expected<ApiAuthConfig, ApiAuthRecordDefect> decode(std::string_view bytes) {
    boost::system::error_code error;
    const boost::json::value json = boost::json::parse(bytes, error);
    if (error) {
        return std::unexpected(ApiAuthRecordDefect::notJSON);
    }
    return fromJSON(json);
}

// A short English reason, for the privileged helper's replies.
inline std::string describe(ApiAuthRecordDefect defect) {
    switch (defect) {
    case ApiAuthRecordDefect::notJSON:
        return "not JSON";
    case ApiAuthRecordDefect::notAnObject:
        return "not a JSON object";
    case ApiAuthRecordDefect::missingKey:
        return "\"passwordEnabled\", \"passwordHash\" and \"passwordSalt\" are required";
    case ApiAuthRecordDefect::nullValue:
        return "a required value is null";
    case ApiAuthRecordDefect::typeMismatch:
        return "\"passwordEnabled\" must be a boolean, \"passwordHash\" and \"passwordSalt\" "
               "strings";
    case ApiAuthRecordDefect::unusableHash:
        return unusableHashMessage;
    case ApiAuthRecordDefect::unusableSalt:
        return unusableSaltMessage;
    }
    return "not a password record";
}

} // namespace ApiAuthRecord
} // namespace orv

template <> struct std::is_error_code_enum<orv::ApiAuthConfigError> : std::true_type {};
