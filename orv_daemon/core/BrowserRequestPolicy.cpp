#include "core/BrowserRequestPolicy.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <charconv>

namespace orv {

namespace {

enum class HostKind { name, ipv4, ipv6 };

struct CanonicalHost {
    HostKind kind = HostKind::name;
    std::string text;
};

constexpr std::uint16_t httpPort = 80;
constexpr std::uint16_t httpsPort = 443;

std::uint16_t defaultPort(std::string_view scheme) {
    return scheme == "https" ? httpsPort : httpPort;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// A host name or IPv4 address as browsers send it (ASCII letters, digits, '-', '_' and dots
// between non-empty labels), or an IPv6 address in brackets, in canonical form.
std::optional<CanonicalHost> canonicalHost(std::string_view text) {
    if (text.starts_with('[')) {
        if (text.size() < 3 || !text.ends_with(']'))
            return std::nullopt;
        const std::string inner(text.substr(1, text.size() - 2));
        if (inner.find('%') != std::string::npos) // zone identifiers name no host of ours
            return std::nullopt;
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v6(inner, error);
        if (error)
            return std::nullopt;
        return CanonicalHost{HostKind::ipv6, address.to_string()};
    }
    if (text.ends_with('.'))
        text.remove_suffix(1); // the absolute form of the same name
    if (text.empty() || text.starts_with('.') || text.find("..") != std::string_view::npos ||
        !std::all_of(text.begin(), text.end(), isNameCharacter))
        return std::nullopt;
    std::string name = lowered(text);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(name, error);
    if (!error)
        return CanonicalHost{HostKind::ipv4, address.to_string()};
    return CanonicalHost{HostKind::name, std::move(name)};
}

// 1 to 5 digits with a value up to 65535.
std::optional<std::uint16_t> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

struct HostAndPort {
    CanonicalHost host;
    std::optional<std::uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<HostAndPort> parseHostAndPort(std::string_view text) {
    std::string_view hostPart = text;
    std::optional<std::string_view> portPart;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        hostPart = text.substr(0, close + 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':'))
                return std::nullopt;
            portPart = rest.substr(1);
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
    }
    auto host = canonicalHost(hostPart);
    if (!host)
        return std::nullopt;
    HostAndPort result{std::move(*host), std::nullopt};
    if (portPart) {
        result.port = parsePort(*portPart);
        if (!result.port)
            return std::nullopt;
    }
    return result;
}

// "scheme://host[:port]"; with `trailingSlash`, one "/" may follow.
std::optional<WebOrigin> parseOrigin(std::string_view text, bool trailingSlash) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = lowered(text.substr(0, separator));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    auto authority = text.substr(separator + 3);
    if (trailingSlash && authority.ends_with('/'))
        authority.remove_suffix(1);
    if (authority.find_first_of("/?#@ \t") != std::string_view::npos)
        return std::nullopt;
    auto parsed = parseHostAndPort(authority);
    if (!parsed)
        return std::nullopt;
    return WebOrigin{scheme, std::move(parsed->host.text),
                     parsed->port.value_or(defaultPort(scheme))};
}

// A header's value as it goes into a log line: quoted, at most 100 characters, every byte
// that is not printable ASCII written as '?'.
std::string quoted(std::string_view text) {
    constexpr std::size_t limit = 100;
    std::string result = "\"";
    for (const char c : text.substr(0, limit))
        result += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > limit)
        result += "...";
    result += '"';
    return result;
}

// The daemon under one of its own names, on its port.
bool isOwnHost(const HostAndPort& host, std::uint16_t port, std::uint16_t defaultHostPort,
               const BrowserRequestPolicy::MachineNames& machineNames) {
    if (host.port.value_or(defaultHostPort) != port)
        return false;
    if (host.host.kind != HostKind::name || host.host.text == "localhost")
        return true;
    if (!machineNames)
        return false;
    for (const auto& name : machineNames()) {
        const auto canonical = canonicalHost(name);
        if (canonical && canonical->kind == HostKind::name && canonical->text == host.host.text)
            return true;
    }
    return false;
}

// The host and port of an allowed origin; without a port, that origin's default one.
bool isAllowedOriginHost(const HostAndPort& host, const std::vector<WebOrigin>& allowed) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const WebOrigin& origin) {
        return origin.host == host.host.text &&
               host.port.value_or(defaultPort(origin.scheme)) == origin.port;
    });
}

BrowserRequestPolicy::Verdict refused(std::string reason) {
    return {false, std::move(reason)};
}

} // namespace

std::optional<WebOrigin> WebOrigin::parse(std::string_view text) {
    return parseOrigin(text, true);
}

std::string WebOrigin::serialized() const {
    std::string result = scheme + "://";
    result += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort(scheme))
        result += ":" + std::to_string(port);
    return result;
}

BrowserRequestPolicy::BrowserRequestPolicy(std::uint16_t port,
                                           std::vector<WebOrigin> allowedOrigins,
                                           MachineNames machineNames)
    : port_(port), allowedOrigins_(std::move(allowedOrigins)),
      machineNames_(std::move(machineNames)) {}

BrowserRequestPolicy::Verdict BrowserRequestPolicy::decide(const Request& request) const {
    if (!request.path.starts_with(guardedPrefix))
        return {};
    if (!request.origin && !request.hasFetchMetadata && !request.browserUserAgent)
        return {}; // not a browser: apps and scripts are never affected
    if (!request.host)
        return refused("no Host header");
    const auto parsedHost = parseHostAndPort(*request.host);
    if (!parsedHost)
        return refused("Host " + quoted(*request.host) + " is not a host and port");
    const HostAndPort& host = *parsedHost;
    const std::string_view scheme = request.secure ? "https" : "http";
    const std::uint16_t hostDefaultPort = defaultPort(scheme);
    if (!isOwnHost(host, port_, hostDefaultPort, machineNames_) &&
        !isAllowedOriginHost(host, allowedOrigins_))
        return refused("Host " + quoted(*request.host) + " is not this machine on port " +
                       std::to_string(port_));
    if (!request.origin)
        return {};
    const auto origin = parseOrigin(*request.origin, false);
    if (!origin)
        return refused("Origin " + quoted(*request.origin) + " is not an origin");
    const bool sameOrigin = origin->scheme == scheme && origin->host == host.host.text &&
                            origin->port == host.port.value_or(hostDefaultPort);
    if (sameOrigin ||
        std::find(allowedOrigins_.begin(), allowedOrigins_.end(), *origin) != allowedOrigins_.end())
        return {};
    return refused("Origin " + quoted(*request.origin) + " is not the page of Host " +
                   quoted(*request.host) + " nor an allowed origin");
}

BrowserRequestPolicy::ParsedOrigins
BrowserRequestPolicy::parseAllowedOrigins(std::string_view text) {
    ParsedOrigins result;
    constexpr std::string_view space = " \t\r\n\f\v";
    while (true) {
        const auto start = text.find_first_not_of(space);
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const auto end = std::min(text.find_first_of(space), text.size());
        const auto entry = text.substr(0, end);
        if (auto origin = WebOrigin::parse(entry))
            result.origins.push_back(std::move(*origin));
        else
            result.rejected.emplace_back(entry);
        text.remove_prefix(end);
    }
    return result;
}

} // namespace orv
