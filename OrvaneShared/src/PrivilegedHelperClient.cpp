#include "OrvaneShared/PrivilegedHelperClient.hpp"

#include "OrvaneShared/ErrorCategory.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ORV_HELPER_SOCKET_PATH
#error "ORV_HELPER_SOCKET_PATH must be set by the build"
#endif

namespace orv {

namespace {

struct HelperClientErrorTable {
    using Enum = HelperClientError;
    static constexpr const char* name = "orv.HelperClientError";
    static constexpr const char* unknown = "Unknown privileged helper client error";
    static constexpr ErrorMessage<HelperClientError> messages[] = {
        {HelperClientError::noReply,
         "The privileged helper closed the connection without answering"},
        {HelperClientError::malformedReply,
         "The privileged helper's reply could not be understood"},
    };
};

std::error_code lastError() {
    return {errno, std::system_category()};
}

} // namespace

const std::error_category& helperClientErrorCategory() noexcept {
    return errorCategory<HelperClientErrorTable>();
}

std::error_code make_error_code(HelperClientError e) noexcept {
    return tableErrorCode<HelperClientErrorTable>(e);
}

std::filesystem::path HelperProtocol::socketPath() {
    return ORV_HELPER_SOCKET_PATH;
}

std::expected<PrivilegedHelperClient, std::error_code>
PrivilegedHelperClient::connect(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) {
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(lastError());
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const auto error = lastError();
        ::close(fd);
        return std::unexpected(error);
    }
    return PrivilegedHelperClient(fd);
}

PrivilegedHelperClient::PrivilegedHelperClient(PrivilegedHelperClient&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
}

PrivilegedHelperClient::~PrivilegedHelperClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

PrivilegedHelperClient::Reply PrivilegedHelperClient::request(const HelperRequest& message) {
    auto reply = exchange(message);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return std::move(reply->error);
}

std::expected<HelperReply, std::error_code>
PrivilegedHelperClient::exchange(const HelperRequest& message) {
    const std::string bytes = HelperProtocol::encodeRequest(message);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A helper that refused the connection may have closed it already.
            if (errno == EPIPE || errno == ECONNRESET) {
                return std::unexpected(make_error_code(HelperClientError::noReply));
            }
            return std::unexpected(lastError());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            const std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            auto reply = HelperProtocol::decodeReply(line);
            if (!reply) {
                return std::unexpected(make_error_code(HelperClientError::malformedReply));
            }
            return std::move(*reply);
        }
        if (pending_.size() > HelperProtocol::maximumLineLength) {
            return std::unexpected(make_error_code(HelperClientError::malformedReply));
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECONNRESET) {
                return std::unexpected(make_error_code(HelperClientError::noReply));
            }
            return std::unexpected(lastError());
        }
        if (n == 0) {
            return std::unexpected(make_error_code(HelperClientError::noReply));
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

PrivilegedHelperClient::Reply
PrivilegedHelperClient::installService(std::string_view appBundlePath) {
    return request(InstallServiceRequest{std::string(appBundlePath)});
}

PrivilegedHelperClient::Reply PrivilegedHelperClient::uninstallService() {
    return request(UninstallServiceRequest{});
}

PrivilegedHelperClient::Reply PrivilegedHelperClient::saveApiAuth(std::string_view jsonData,
                                                                  bool keepDeviceTokens) {
    return request(SaveApiAuthRequest{std::string(jsonData), keepDeviceTokens});
}

PrivilegedHelperClient::Reply PrivilegedHelperClient::revokeDeviceToken(std::string_view name) {
    return request(RevokeDeviceTokenRequest{std::string(name)});
}

std::expected<std::expected<std::vector<DeviceTokenListing>, HelperErrorRecord>, std::error_code>
PrivilegedHelperClient::listDeviceTokens() {
    auto reply = exchange(ListDeviceTokensRequest{});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    using Listing = std::expected<std::vector<DeviceTokenListing>, HelperErrorRecord>;
    if (reply->error) {
        return Listing(std::unexpected(std::move(*reply->error)));
    }
    if (!reply->deviceTokens) {
        return std::unexpected(make_error_code(HelperClientError::malformedReply));
    }
    return Listing(std::move(*reply->deviceTokens));
}

} // namespace orv
