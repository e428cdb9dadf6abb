// One HTTP request as middleware and handlers see it.
//
// The path is normalised once, the same way for everyone: the request target without query
// and fragment (and without "http://host:port" when the target is in absolute form), split at
// "/", empty segments dropped, then "/" + segments joined by "/" ("/info//status/" ->
// "/info/status", "" -> "/", "http://h:5154/info/status" -> "/info/status"). No
// percent-decoding is done, so the router and any middleware testing `path()` always agree on
// what a request addresses.
//
// The body has been received (up to the configured limit, 16384 bytes by default) before the
// chain runs. `body()` throws `HttpError(413 Payload Too Large)` when the client sent more;
// the router does this for every matched route before its handler runs, so middleware that
// answers first (an authentication failure, an unknown path) never gives 413.
#pragma once

#include "http/HttpError.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::http {

class Application;
class Logger;

using Method = boost::beast::http::verb;
using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Splits a request target into its non-empty path segments (query and fragment removed).
std::vector<std::string> pathSegments(std::string_view target);
// "/" + segments joined by "/".
std::string joinPath(const std::vector<std::string>& segments);
// The normalised path of a request target: joinPath(pathSegments(target)), without building
// the segments.
std::string normalisePath(std::string_view target);

// A client as log lines name it: "[IPv4]" or "[IPv6]" followed by the numeric address, ":"
// and the port ("[IPv4]192.168.1.20:52344"); "unknown" without a peer address.
std::string clientText(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// What the server knows of a request besides its message.
struct RequestContext {
    // The client's address (unspecified for requests made up in tests).
    boost::asio::ip::address remoteAddress;
    // The client's address and port; none when the server could not learn them (and for
    // requests made up in tests).
    std::optional<boost::asio::ip::tcp::endpoint> remoteEndpoint;
    // Becomes true when the client hangs up while the request waits for its answer; null
    // when nobody watches.
    std::shared_ptr<const std::atomic<bool>> clientGone;
    // Starts watching for the client's hang-up (see watchForHangUp); null in made-up requests.
    std::function<std::shared_ptr<const std::atomic<bool>>()> watchHangUp;
    // The request announced its body with "Expect: 100-continue" and the chain's checks
    // before the body (Middleware::checkBeforeBody) passed it.
    bool checkedBeforeBody = false;
    // The request came over TLS (https), not plain HTTP.
    bool secure = false;
};

class Request {
public:
    // `bodyTooLarge` says the client sent a body over the limit; `message.body()` then holds
    // nothing usable.
    Request(Application& application, RawRequest message, bool bodyTooLarge = false,
            RequestContext context = {});

    Application& application() const { return application_; }
    const Logger& logger() const;

    Method method() const { return message_.method(); }
    std::string_view methodString() const { return message_.method_string(); }
    // The request target exactly as sent (path, query and all).
    std::string_view target() const { return message_.target(); }
    // The normalised path (see above).
    const std::string& path() const { return path_; }
    // The path's non-empty segments (computed on first use).
    const std::vector<std::string>& segments() const;
    unsigned version() const { return message_.version(); }

    // The value of the first header with this name (ASCII case ignored), if any.
    std::optional<std::string_view> header(std::string_view name) const;
    const Headers& headers() const { return message_.base(); }

    bool bodyTooLarge() const { return bodyTooLarge_; }
    // The raw body; throws HttpError(413) when it was over the limit.
    const std::string& body() const;
    // True for "application/json" and "application/*+json" (parameters ignored).
    bool hasJsonContentType() const;
    // The body parsed as JSON when the request says it is JSON and it parses; otherwise no
    // value. Throws HttpError(413) when the body was over the limit.
    std::optional<boost::json::value> jsonBody() const;

    const RawRequest& message() const { return message_; }

    const boost::asio::ip::address& remoteAddress() const { return context_.remoteAddress; }
    const std::optional<boost::asio::ip::tcp::endpoint>& remoteEndpoint() const {
        return context_.remoteEndpoint;
    }
    // The client as log lines name it (see clientText).
    std::string clientText() const { return http::clientText(context_.remoteEndpoint); }
    // A request about to wait for something slow (a key derivation behind others) asks the
    // server to notice when its client hangs up meanwhile; `clientGone` tells it afterwards,
    // from any thread, so the work can be skipped. Call it on the request's own thread.
    void watchForHangUp() {
        if (!context_.clientGone && context_.watchHangUp)
            context_.clientGone = context_.watchHangUp();
    }
    // Whether the client has hung up (only known after watchForHangUp).
    bool clientGone() const {
        return context_.clientGone && context_.clientGone->load(std::memory_order_relaxed);
    }
    bool checkedBeforeBody() const { return context_.checkedBeforeBody; }
    // Whether the request came over TLS.
    bool isSecure() const { return context_.secure; }

private:
    Application& application_;
    RawRequest message_;
    bool bodyTooLarge_;
    RequestContext context_;
    std::string path_;
    mutable std::optional<std::vector<std::string>> segments_;
};

} // namespace orv::http
