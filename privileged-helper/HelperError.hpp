// The error record of a failed operation: domain, code and an English description. Errors the
// helper makes itself carry the helper's label as their domain; file-system and process-launch
// failures keep the system's own: the domain "posix" and the errno value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orv::privileged {

struct HelperError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const HelperError&) const = default;
};

// Codes of the errors in the helper's own domain.
enum class HelperErrorCode : std::int64_t {
    installFailed = 1,    // install failed for a reason that is not already an error record
    uninstallFailed = 2,  // the same for uninstall
    saveFailed = 5,       // the same for saving the password file
    missingResource = 10, // an item of the bundle is missing
    launchctlFailed = 30, // systemctl exited with a non-zero status; its trimmed stderr
    invalidRequest = 40,  // a request line that is not a valid request
};

inline constexpr std::string_view posixErrorDomain = "posix";

HelperError makeHelperError(HelperErrorCode code, std::string description);

// A file-system or process error: domain "posix", the errno value, and its text followed by
// the path or program it concerns.
HelperError posixError(int errnoValue, std::string_view subject);

using HelperResult = std::expected<void, HelperError>;

} // namespace orv::privileged
