#include "OrvaneShared/PrivilegedHelperClient.hpp"

#include "OrvaneShared/Base64.hpp"
#include "OrvaneShared/ErrorCategory.hpp"


#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <span>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ORV_HELPER_SOCKET_PATH
#error "ORV_HELPER_SOCKET_PATH must be set by the build"
#endif

namespace orv {

namespace {

constexpr std::size_t maximumReplyLength = 64 * 1024;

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

std::expected<std::optional<HelperErrorRecord>, std::error_code>
decodeReply(std::string_view line) {
    const auto malformed = std::unexpected(make_error_code(HelperClientError::malformedReply));
    boost::system::error_code ec;
    const auto json = boost::json::parse(line, ec);
    if (ec || !json.is_object()) {
        return malformed;
    }
    const auto& object = json.as_object();
    const auto* ok = object.if_contains("ok");
    if (ok == nullptr || !ok->is_bool()) {
        return malformed;
    }
    if (ok->as_bool()) {
        return std::nullopt;
    }
    const auto* error = object.if_contains("error");
    if (error == nullptr || !error->is_object()) {
        return malformed;
    }
    const auto& record = error->as_object();
    const auto* domain = record.if_contains("domain");
    const auto* code = record.if_contains("code");
    const auto* description = record.if_contains("description");
    if (domain == nullptr || !domain->is_string() || code == nullptr || !code->is_int64() ||
        description == nullptr || !description->is_string()) {
        return malformed;
    }
    return HelperErrorRecord{std::string(domain->as_string()), code->as_int64(),
                             std::string(description->as_string())};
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

PrivilegedHelperClient::Reply PrivilegedHelperClient::send(std::string_view requestLine) {
    std::string bytes(requestLine);
    bytes += '\n';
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
            return decodeReply(line);
        }
        if (pending_.size() > maximumReplyLength) {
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
    boost::json::object request{{"operation", "installService"}, {"appBundlePath", appBundlePath}};
    return send(boost::json::serialize(request));
}

PrivilegedHelperClient::Reply PrivilegedHelperClient::uninstallService() {
    boost::json::object request{{"operation", "uninstallService"}};
    return send(boost::json::serialize(request));
}

PrivilegedHelperClient::Reply PrivilegedHelperClient::saveApiAuth(std::string_view jsonData) {
    boost::json::object request{{"operation", "saveApiAuth"},
                                {"jsonData", base64::encode(jsonData)}};
    return send(boost::json::serialize(request));
}

} // namespace orv
