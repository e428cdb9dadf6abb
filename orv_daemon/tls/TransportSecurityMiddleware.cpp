#include "tls/TransportSecurityMiddleware.hpp"

#include <algorithm>

namespace orv::tls {

namespace {

constexpr std::string_view guardedPrefix = "/control";

bool isGuarded(const http::Request& request) {
    return request.path().starts_with(guardedPrefix);
}

// Served over plain HTTP in every mode.
bool isPublic(const http::Request& request) {
    return request.path().starts_with("/info/") || request.path() == "/ca.crt";
}

// A Host value that can go into a URL as it is: a name, an IPv4 address or an IPv6 address in
// brackets, with an optional port.
bool isUsableHost(std::string_view host) {
    if (host.empty() || host.size() > 255)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    });
}

// The path as it goes into a log line: printable ASCII, at most 200 characters.
std::string printablePath(std::string_view path) {
    constexpr std::size_t limit = 200;
    std::string result;
    for (const char c : path.substr(0, limit))
        result += (c > 0x20 && c < 0x7f) ? c : '?';
    if (path.size() > limit)
        result += "...";
    return result;
}

} // namespace

TransportSecurityMiddleware::TransportSecurityMiddleware(Log log) : log_(std::move(log)) {}

std::optional<http::Response>
TransportSecurityMiddleware::refusal(const http::Request& request) const {
    if (request.isSecure() || !isGuarded(request))
        return std::nullopt;
    if (log_)
        log_("Refused plain HTTP request " + std::string(request.methodString()) + " " +
             printablePath(request.path()) + " from " + request.clientText() +
             ": HTTPS is required (ORV_TLS=required)");
    return http::Response::genericError(http::Status::forbidden, "Forbidden");
}

http::Task<http::Response> TransportSecurityMiddleware::respond(http::Request& request,
                                                                http::Next next) {
    if (request.isSecure())
        co_return co_await next(request);
    if (!request.checkedBeforeBody()) {
        if (auto refused = refusal(request))
            co_return std::move(*refused);
    }
    const bool read =
        request.method() == http::Method::get || request.method() == http::Method::head;
    if (!read || isGuarded(request) || isPublic(request))
        co_return co_await next(request);
    const auto host = request.header("Host");
    if (!host || !isUsableHost(*host))
        co_return http::Response::genericError(http::Status::bad_request, "Bad Request");
    const std::string_view target =
        request.target().starts_with('/') ? request.target() : std::string_view(request.path());
    http::Response redirect(http::Status::permanent_redirect);
    redirect.headers().set(boost::beast::http::field::location,
                           "https://" + std::string(*host) + std::string(target));
    co_return redirect;
}

bool TransportSecurityMiddleware::passesOn(const http::Request& request) const {
    if (request.isSecure() || isPublic(request))
        return true;
    const bool read =
        request.method() == http::Method::get || request.method() == http::Method::head;
    return !read && !isGuarded(request);
}

bool TransportSecurityMiddleware::checksBeforeBody(const http::Request& request) const {
    return !request.isSecure() && isGuarded(request);
}

http::Task<std::optional<http::Response>>
TransportSecurityMiddleware::checkBeforeBody(http::Request& request) {
    co_return refusal(request);
}

} // namespace orv::tls
