// One HTTP request as middleware and handlers see it.
//
// The path is normalised once, the same way for everyone: the request target without query
// and fragment, split at "/", empty segments dropped, then "/" + segments joined by "/"
// ("/info//status/" -> "/info/status", "" -> "/"). No percent-decoding is done, so the router
// and any middleware testing `path()` always agree on what a request addresses.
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

class Request {
public:
    // `bodyTooLarge` says the client sent a body over the limit; `message.body()` then holds
    // nothing usable.
    Request(Application& application, RawRequest message, bool bodyTooLarge = false);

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

private:
    Application& application_;
    RawRequest message_;
    bool bodyTooLarge_;
    std::string path_;
    mutable std::optional<std::vector<std::string>> segments_;
};

} // namespace orv::http
