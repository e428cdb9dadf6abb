// The helper's wire protocol: one JSON object per line in each direction, exactly one reply per
// request.
//
//   {"operation":"installService","appBundlePath":"/usr/lib/orvane-server/bundle"}
//   {"operation":"uninstallService"}
//   {"operation":"saveApiAuth","jsonData":"<base64 of the file's bytes>"}
//
// Replies: {"ok":true} or
//   {"ok":false,"error":{"domain":"...","code":10,"description":"..."}}
// Other members of a request are ignored.
#pragma once

#include "HelperError.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orv::privileged {

struct InstallServiceRequest {
    std::string appBundlePath;
};
struct UninstallServiceRequest {};
struct SaveApiAuthRequest {
    std::string jsonData; // the bytes to store, decoded
};

using HelperRequest =
    std::variant<InstallServiceRequest, UninstallServiceRequest, SaveApiAuthRequest>;

// A line without its line feed. Anything that is not a valid request gives an error record of
// code invalidRequest.
std::expected<HelperRequest, HelperError> parseRequest(std::string_view line);

// The reply line, line feed included.
std::string encodeReply(const std::optional<HelperError>& error);

} // namespace orv::privileged
