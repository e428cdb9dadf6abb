// The client side of the privileged helper's protocol (OrvaneShared/HelperProtocol.hpp), for the
// settings client. The helper listens on a Unix stream socket and answers only root and
// members of its admin group running the installed settings client; it closes any other
// connection without a reply.
#pragma once

#include "OrvaneShared/HelperProtocol.hpp"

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
} // namespace HelperProtocol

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
    Reply saveApiAuth(std::string_view jsonData, bool keepDeviceTokens = false);
    Reply revokeDeviceToken(std::string_view name);
    // The paired devices, or the operation's error record.
    std::expected<std::expected<std::vector<DeviceTokenListing>, HelperErrorRecord>,
                  std::error_code>
    listDeviceTokens();

    // Sends the request and reads its reply.
    Reply request(const HelperRequest& message);
    std::expected<HelperReply, std::error_code> exchange(const HelperRequest& message);

private:
    explicit PrivilegedHelperClient(int fd) : fd_(fd) {}

    int fd_;
    std::string pending_; // bytes received after the last reply line
};

} // namespace orv

template <> struct std::is_error_code_enum<orv::HelperClientError> : std::true_type {};
