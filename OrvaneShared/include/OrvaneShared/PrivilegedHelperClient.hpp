// The client side of the privileged helper's protocol, for the settings client.
//
// The helper listens on a Unix stream socket; each request is one JSON object on one line and
// gets exactly one reply line:
//
//   {"operation":"installService","appBundlePath":"/absolute/path/of/the/bundle"}
//   {"operation":"uninstallService"}
//   {"operation":"saveApiAuth","jsonData":"<base64 of the password file's bytes>"}
//
//   {"ok":true}
//   {"ok":false,"error":{"domain":"...","code":10,"description":"..."}}
//
// The helper answers only root and members of its admin group running the installed settings
// client; it closes any other connection without a reply.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace orv {

namespace HelperProtocol {
// The socket the helper listens on (a build-time setting).
std::filesystem::path socketPath();
// Domain of the errors the helper makes itself (its label).
inline constexpr std::string_view helperErrorDomain = "io.orvane.orvane.server.privileged-helper";
// Domain of file-system and process errors; their code is the errno value.
inline constexpr std::string_view posixErrorDomain = "posix";
} // namespace HelperProtocol

// Codes of the errors in the helper's own domain.
enum class HelperErrorCode : std::int64_t {
    installFailed = 1,
    uninstallFailed = 2,
    saveFailed = 5,
    missingResource = 10,
    launchctlFailed = 30, // systemctl failed; the description is its error text
    invalidRequest = 40,
};

// The error record of a failed operation.
struct HelperErrorRecord {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const HelperErrorRecord&) const = default;
};

// Failures of the conversation itself (not of an operation).
enum class HelperClientError {
    noReply = 1,    // the helper closed the connection without answering
    malformedReply, // the reply was not a reply of this protocol
};

const std::error_category& helperClientErrorCategory() noexcept;
std::error_code make_error_code(HelperClientError e) noexcept;

// One connection to the helper. Several requests may be sent over it, one after another.
class PrivilegedHelperClient {
public:
    // Connection failures are system errors (for example permission_denied, or
    // no_such_file_or_directory when the helper's socket is missing).
    static std::expected<PrivilegedHelperClient, std::error_code>
    connect(const std::filesystem::path& socket = HelperProtocol::socketPath());

    PrivilegedHelperClient(PrivilegedHelperClient&& other) noexcept;
    PrivilegedHelperClient& operator=(PrivilegedHelperClient&&) = delete;
    PrivilegedHelperClient(const PrivilegedHelperClient&) = delete;
    ~PrivilegedHelperClient();

    // Each waits for the reply, without a time limit: installing waits for the daemon to start.
    // The value is the operation's error record, empty on success; the error is a failure of
    // the conversation.
    using Reply = std::expected<std::optional<HelperErrorRecord>, std::error_code>;
    Reply installService(std::string_view appBundlePath);
    Reply uninstallService();
    Reply saveApiAuth(std::string_view jsonData);

    // Sends one request line as it is (a line feed is added) and reads the reply.
    Reply send(std::string_view requestLine);

private:
    explicit PrivilegedHelperClient(int fd) : fd_(fd) {}

    int fd_;
    std::string pending_; // bytes received after the last reply line
};

} // namespace orv

template <> struct std::is_error_code_enum<orv::HelperClientError> : std::true_type {};
