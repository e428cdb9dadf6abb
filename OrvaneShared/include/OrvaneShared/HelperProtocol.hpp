// The privileged helper's protocol, the one declaration that the helper and its client (the
// settings client) both include. Each request is one JSON object on one line and gets exactly
// one reply line:
//
//   {"operation":"installService","appBundlePath":"/usr/lib/orvane-server/bundle"}
//   {"operation":"uninstallService"}
//   {"operation":"saveApiAuth","jsonData":"<base64 of the password file's bytes>"}
//   {"operation":"saveApiAuth","jsonData":"...","keepDeviceTokens":true}
//   {"operation":"listDeviceTokens"}
//   {"operation":"revokeDeviceToken","name":"alice@laptop"}
//
//   {"ok":true}
//   {"ok":true,"tokens":[{"name":"alice@laptop","created":"...Z","lastUsed":null}]}
//   {"ok":false,"error":{"domain":"...","code":10,"description":"..."}}
//
// Saving a password ends the paired devices' tokens (device-tokens.json beside the password
// file) unless "keepDeviceTokens" is true; listing them gives their names and times, never
// their hashes.
//
// Other members of a request or a reply are ignored. Header-only (Boost.JSON's headers and
// this library's header-only parts), so that the helper links nothing of the system: it
// compiles Boost.JSON into itself.
#pragma once

#include "OrvaneShared/Base64.hpp"
#include "OrvaneShared/Utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv {

namespace HelperProtocol {
// Domain of the errors the helper makes itself (its label).
inline constexpr std::string_view helperErrorDomain = "io.orvane.orvane.server.privileged-helper";
// Domain of file-system and process errors; their code is the errno value.
inline constexpr std::string_view posixErrorDomain = "posix";
// Longest line either side reads; the helper closes a connection that sends a longer one.
inline constexpr std::size_t maximumLineLength = 64 * 1024;

// The operations, by the names the "operation" member carries.
namespace Operation {
inline constexpr std::string_view installService = "installService";
inline constexpr std::string_view uninstallService = "uninstallService";
inline constexpr std::string_view saveApiAuth = "saveApiAuth";
inline constexpr std::string_view listDeviceTokens = "listDeviceTokens";
inline constexpr std::string_view revokeDeviceToken = "revokeDeviceToken";
} // namespace Operation
} // namespace HelperProtocol

// Codes of the errors in the helper's own domain.
enum class HelperErrorCode : std::int64_t {
    installFailed = 1,         // install failed for a reason that is not already an error record
    uninstallFailed = 2,       // the same for uninstall
    saveFailed = 5,            // the same for saving the password file
    missingResource = 10,      // an item of the bundle is missing or cannot be trusted
    launchctlFailed = 30,      // systemctl exited with a non-zero status; its trimmed error text
    invalidRequest = 40,       // a line that is not a valid request, or a password record that
                               // cannot be used
    deviceNotPaired = 50,      // no device token of that name
    deviceTokensUnusable = 51, // the device token file cannot be read as one
};

// The error record of a failed operation.
struct HelperErrorRecord {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const HelperErrorRecord&) const = default;
};

inline HelperErrorRecord makeHelperError(HelperErrorCode code, std::string description) {
    return {std::string(HelperProtocol::helperErrorDomain), static_cast<std::int64_t>(code),
            std::move(description)};
}

struct InstallServiceRequest {
    std::string appBundlePath;
    bool operator==(const InstallServiceRequest&) const = default;
};
struct UninstallServiceRequest {
    bool operator==(const UninstallServiceRequest&) const = default;
};
struct SaveApiAuthRequest {
    std::string jsonData;          // the password file's bytes, decoded
    bool keepDeviceTokens = false; // the paired devices keep their tokens
    bool operator==(const SaveApiAuthRequest&) const = default;
};
struct ListDeviceTokensRequest {
    bool operator==(const ListDeviceTokensRequest&) const = default;
};
struct RevokeDeviceTokenRequest {
    std::string name;
    bool operator==(const RevokeDeviceTokenRequest&) const = default;
};

using HelperRequest =
    std::variant<InstallServiceRequest, UninstallServiceRequest, SaveApiAuthRequest,
                 ListDeviceTokensRequest, RevokeDeviceTokenRequest>;

// A paired device as the list shows it.
struct DeviceTokenListing {
    std::string name;
    std::string created;
    std::optional<std::string> lastUsed;
    bool operator==(const DeviceTokenListing&) const = default;
};

// What a reply says: no error record on success; the devices when they were asked for.
struct HelperReply {
    std::optional<HelperErrorRecord> error;
    std::optional<std::vector<DeviceTokenListing>> deviceTokens;
    bool operator==(const HelperReply&) const = default;
};

namespace HelperProtocol {

namespace detail {

inline std::string line(const boost::json::value& json) {
    return boost::json::serialize(json) + "\n";
}

inline const boost::json::string* stringMember(const boost::json::object& object,
                                               std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr ? value->if_string() : nullptr;
}

inline std::unexpected<HelperErrorRecord> invalid(std::string reason) {
    return std::unexpected(
        makeHelperError(HelperErrorCode::invalidRequest, "Invalid request: " + std::move(reason)));
}

} // namespace detail

// The request line, line feed included.
inline std::string encodeRequest(const HelperRequest& request) {
    if (const auto* install = std::get_if<InstallServiceRequest>(&request)) {
        return detail::line(
            {{"operation", Operation::installService}, {"appBundlePath", install->appBundlePath}});
    }
    if (const auto* save = std::get_if<SaveApiAuthRequest>(&request)) {
        boost::json::object line{{"operation", Operation::saveApiAuth},
                                 {"jsonData", base64::encode(save->jsonData)}};
        if (save->keepDeviceTokens) {
            line["keepDeviceTokens"] = true;
        }
        return detail::line(line);
    }
    if (std::holds_alternative<ListDeviceTokensRequest>(request)) {
        return detail::line({{"operation", Operation::listDeviceTokens}});
    }
    if (const auto* revoke = std::get_if<RevokeDeviceTokenRequest>(&request)) {
        return detail::line({{"operation", Operation::revokeDeviceToken}, {"name", revoke->name}});
    }
    return detail::line({{"operation", Operation::uninstallService}});
}

// A request line without its line feed. Anything that is not a valid request gives an error
// record of code invalidRequest saying why.
inline std::expected<HelperRequest, HelperErrorRecord> decodeRequest(std::string_view line) {
    boost::system::error_code error;
    const boost::json::value json = boost::json::parse(line, error);
    if (error) {
        return detail::invalid("not JSON (" + error.message() + ")");
    }
    const auto* object = json.if_object();
    if (object == nullptr) {
        return detail::invalid("not a JSON object");
    }
    const auto* operation = detail::stringMember(*object, "operation");
    if (operation == nullptr) {
        return detail::invalid("\"operation\" must be a string");
    }
    if (*operation == Operation::installService) {
        const auto* path = detail::stringMember(*object, "appBundlePath");
        if (path == nullptr) {
            return detail::invalid("\"appBundlePath\" must be a string");
        }
        return InstallServiceRequest{std::string(*path)};
    }
    if (*operation == Operation::uninstallService) {
        return UninstallServiceRequest{};
    }
    if (*operation == Operation::saveApiAuth) {
        const auto* data = detail::stringMember(*object, "jsonData");
        if (data == nullptr) {
            return detail::invalid("\"jsonData\" must be a string");
        }
        auto bytes = base64::decode<std::string>(*data);
        if (!bytes) {
            return detail::invalid("\"jsonData\" is not valid base64");
        }
        const auto* keep = object->if_contains("keepDeviceTokens");
        if (keep != nullptr && !keep->is_bool()) {
            return detail::invalid("\"keepDeviceTokens\" must be a boolean");
        }
        return SaveApiAuthRequest{std::move(*bytes), keep != nullptr && keep->get_bool()};
    }
    if (*operation == Operation::listDeviceTokens) {
        return ListDeviceTokensRequest{};
    }
    if (*operation == Operation::revokeDeviceToken) {
        const auto* name = detail::stringMember(*object, "name");
        if (name == nullptr) {
            return detail::invalid("\"name\" must be a string");
        }
        return RevokeDeviceTokenRequest{std::string(*name)};
    }
    return std::unexpected(makeHelperError(HelperErrorCode::invalidRequest,
                                           "Unknown operation: " + std::string(*operation)));
}

// The reply line, line feed included. Texts that are not valid UTF-8 (a file name, a tool's
// message) are written with U+FFFD in place of the bad bytes, so the line is always JSON.
inline std::string encodeReply(const std::optional<HelperErrorRecord>& error) {
    if (!error) {
        return detail::line({{"ok", true}});
    }
    return detail::line({{"ok", false},
                         {"error",
                          {{"domain", utf8::replacingInvalid(error->domain)},
                           {"code", error->code},
                           {"description", utf8::replacingInvalid(error->description)}}}});
}

// The reply line of a successful list of paired devices, line feed included.
inline std::string encodeDeviceTokensReply(const std::vector<DeviceTokenListing>& tokens) {
    boost::json::array list;
    for (const auto& token : tokens) {
        boost::json::object entry{{"name", utf8::replacingInvalid(token.name)},
                                  {"created", utf8::replacingInvalid(token.created)}};
        if (token.lastUsed) {
            entry["lastUsed"] = utf8::replacingInvalid(*token.lastUsed);
        } else {
            entry["lastUsed"] = nullptr;
        }
        list.push_back(std::move(entry));
    }
    return detail::line({{"ok", true}, {"tokens", std::move(list)}});
}

// A reply line without its line feed; no value when it is not a reply of this protocol.
inline std::optional<HelperReply> decodeReply(std::string_view line) {
    boost::system::error_code error;
    const boost::json::value json = boost::json::parse(line, error);
    const auto* object = error ? nullptr : json.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    const auto* ok = object->if_contains("ok");
    if (ok == nullptr || !ok->is_bool()) {
        return std::nullopt;
    }
    if (ok->get_bool()) {
        const auto* tokens = object->if_contains("tokens");
        if (tokens == nullptr) {
            return HelperReply{};
        }
        if (!tokens->is_array()) {
            return std::nullopt;
        }
        std::vector<DeviceTokenListing> listings;
        for (const auto& item : tokens->get_array()) {
            const auto* entry = item.if_object();
            const auto* name = entry ? detail::stringMember(*entry, "name") : nullptr;
            const auto* created = entry ? detail::stringMember(*entry, "created") : nullptr;
            const auto* lastUsed = entry ? entry->if_contains("lastUsed") : nullptr;
            if (name == nullptr || created == nullptr ||
                (lastUsed != nullptr && !lastUsed->is_null() && !lastUsed->is_string())) {
                return std::nullopt;
            }
            DeviceTokenListing listing{std::string(*name), std::string(*created), std::nullopt};
            if (lastUsed != nullptr && lastUsed->is_string()) {
                listing.lastUsed = std::string(lastUsed->get_string());
            }
            listings.push_back(std::move(listing));
        }
        return HelperReply{std::nullopt, std::move(listings)};
    }
    const auto* record = object->if_contains("error");
    if (record == nullptr || !record->is_object()) {
        return std::nullopt;
    }
    const auto* domain = detail::stringMember(record->get_object(), "domain");
    const auto* code = record->get_object().if_contains("code");
    const auto* description = detail::stringMember(record->get_object(), "description");
    if (domain == nullptr || code == nullptr || !code->is_int64() || description == nullptr) {
        return std::nullopt;
    }
    return HelperReply{
        HelperErrorRecord{std::string(*domain), code->get_int64(), std::string(*description)},
        std::nullopt};
}

} // namespace HelperProtocol
} // namespace orv
