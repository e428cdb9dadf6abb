#include "core/BrowserGuardMiddleware.hpp"

#include "advertising/linux/AvahiHostName.hpp"
#include "control/MediaRoutes.hpp"

#include <boost/beast/core/string.hpp>

#include <cstdlib>
#include <unistd.h>

namespace orv {

namespace {

bool isGuarded(const http::Request& request) {
    return request.path().starts_with(BrowserRequestPolicy::guardedPrefix);
}

bool hasFetchMetadata(const http::Headers& headers) {
    constexpr std::string_view prefix = "sec-fetch-";
    for (const auto& field : headers) {
        const auto name = field.name_string();
        if (name.size() >= prefix.size() &&
            boost::beast::iequals(name.substr(0, prefix.size()), prefix))
            return true;
    }
    return false;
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

// The host name as the system reports it; none when it cannot be read or is empty.
std::optional<std::string> systemHostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return std::nullopt;
    return std::string(buffer);
}

} // namespace

BrowserGuardMiddleware::BrowserGuardMiddleware(std::shared_ptr<const BrowserRequestPolicy> policy,
                                               Log log)
    : policy_(std::move(policy)), log_(std::move(log)) {}

BrowserRequestPolicy::Request BrowserGuardMiddleware::policyView(const http::Request& request) {
    return {
        .path = request.path(),
        .host = request.header("Host"),
        .origin = request.header("Origin"),
        .hasFetchMetadata = hasFetchMetadata(request.headers()),
        .browserUserAgent = request.header("User-Agent").value_or("").starts_with("Mozilla/"),
        .secure = request.isSecure(),
    };
}

std::optional<http::Response> BrowserGuardMiddleware::refusal(const http::Request& request) const {
    if (!isGuarded(request))
        return std::nullopt;
    const auto verdict = policy_->decide(policyView(request));
    if (verdict.allowed)
        return std::nullopt;
    if (log_)
        log_("Refused browser request " + std::string(request.methodString()) + " " +
             printablePath(request.path()) + " from " +
             mediaClientDescription(request.remoteEndpoint()) + ": " + verdict.reason);
    return http::Response::genericError(http::Status::forbidden, "Forbidden");
}

http::Task<http::Response> BrowserGuardMiddleware::respond(http::Request& request,
                                                           http::Next next) {
    // Already refused or passed before its body was asked for ("Expect: 100-continue").
    if (!request.checkedBeforeBody()) {
        if (auto refused = refusal(request))
            co_return std::move(*refused);
    }
    co_return co_await next(request);
}

bool BrowserGuardMiddleware::passesOn(const http::Request& request) const {
    return !isGuarded(request);
}

bool BrowserGuardMiddleware::checksBeforeBody(const http::Request& request) const {
    return isGuarded(request);
}

http::Task<std::optional<http::Response>>
BrowserGuardMiddleware::checkBeforeBody(http::Request& request) {
    co_return refusal(request);
}

std::vector<std::string> thisMachineNames() {
    std::vector<std::string> names;
    if (auto host = systemHostName()) {
        const std::string label = host->substr(0, host->find('.'));
        names.push_back(*host);
        if (label != *host)
            names.push_back(label);
        names.push_back(label + ".local");
    }
    if (auto avahi = currentAvahiHostName())
        names.push_back(std::move(*avahi));
    return names;
}

std::optional<std::string> thisMachineLocalName() {
    if (auto avahi = currentAvahiHostName())
        return avahi;
    if (auto host = systemHostName())
        return host->substr(0, host->find('.')) + ".local";
    return std::nullopt;
}

std::shared_ptr<const BrowserRequestPolicy>
makeDaemonBrowserPolicy(std::uint16_t port, const BrowserGuardMiddleware::Log& log) {
    const char* setting = std::getenv(allowedOriginsVariable);
    auto parsed = BrowserRequestPolicy::parseAllowedOrigins(setting ? setting : "");
    for (const auto& entry : parsed.rejected)
        log(std::string("Ignoring ") + allowedOriginsVariable + " entry (not an origin): " + entry);
    if (!parsed.origins.empty()) {
        std::string line = "Browsers may also use /control from: ";
        for (std::size_t i = 0; i < parsed.origins.size(); ++i)
            line += (i ? " " : "") + parsed.origins[i].serialized();
        log(line);
    }
    return std::make_shared<const BrowserRequestPolicy>(port, std::move(parsed.origins),
                                                        thisMachineNames);
}

} // namespace orv
