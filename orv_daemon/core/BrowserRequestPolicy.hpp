// Which browser requests may reach the control routes.
//
// A web page that the owner visits can make the browser send requests anywhere, the daemon's
// port on the local network included: a form posted to /control/shutdown, a fetch in "no-cors"
// mode, or a script on a name that the page's author re-points at this machine (DNS
// rebinding), which then reads /control/info as if it were its own. Browsers mark what they
// send, with headers that page scripts can neither forge nor drop: `Origin` on every request
// that is not a GET or HEAD and on every cross-origin fetch in CORS mode, `Sec-Fetch-*` on
// every request to HTTPS, localhost or a loopback address. Neither is sent on a same-origin
// GET over plain HTTP to any other name, which is exactly what a rebinding page's read of
// /control/info is; that request still carries the browser's `User-Agent`, which begins with
// "Mozilla/" in every web browser, and which scripts cannot change in Chromium- or
// WebKit-based ones. Apps, scripts and curl send none of the three.
//
// So a request with `Origin`, any `Sec-Fetch-*` header or a `User-Agent` beginning with
// "Mozilla/" is a browser request, and a browser request to a path under "/control" (the
// prefix the password guard uses) is served only when
//   - its `Host` is this daemon under one of its own names, on the daemon's port: an IP
//     literal (IPv4, or IPv6 in brackets), "localhost", or a name of this machine (its host
//     name, "<host name>.local", the mDNS responder's current name); or the host and port of
//     one of the allowed origins (ORV_ALLOWED_ORIGINS, for a name the owner reaches the
//     machine by, such as the router's DNS name, or a reverse proxy in front of it); and
//   - its `Origin`, when present, is the scheme of the connection ("https" over TLS, "http"
//     otherwise) + "://" + that same host and port (the daemon's own page, which the daemon
//     serves over both on the one port), or one of the allowed origins.
// Everything else is refused. Requests that are not browser requests, and every path outside
// "/control", are never looked at.
//
// How the texts are compared:
//   - `Host` without a port means the scheme's default port (80, or 443 over TLS), so a daemon
//     on 5154 is never "localhost" but always "localhost:5154"; an allowed origin's host
//     without a port in
//     `Host` matches when that origin is on its scheme's default port (a TLS proxy in front);
//   - names are compared without regard to ASCII case, and one trailing dot is dropped
//     ("Box.Local." is "box.local"); IPv6 literals are compared by their address;
//   - an `Origin` is "scheme://host[:port]" and nothing else: "null", a path, user
//     information or an empty value are refused, as is a `Host` that is not a host with an
//     optional port.
// The decision is made from the request's own headers and the names given to the policy; it
// keeps no state, so it is safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// A web origin, as browsers write it: scheme, host and port. Hosts are kept in a canonical
// form (lower case, no trailing dot, IPv6 without brackets in the form of
// boost::asio::ip::address_v6::to_string).
struct WebOrigin {
    std::string scheme; // "http" or "https"
    std::string host;
    std::uint16_t port = 0;

    // Parses "scheme://host[:port]" with an optional single trailing "/" (as people write
    // origins). Schemes other than http and https, paths, queries, user information and
    // wildcards give no value.
    static std::optional<WebOrigin> parse(std::string_view text);
    // "http://host:port", without the port when it is the scheme's default.
    std::string serialized() const;

    bool operator==(const WebOrigin&) const = default;
};

class BrowserRequestPolicy {
public:
    // The paths the rule applies to: the same plain prefix test as the password guard's.
    static constexpr std::string_view guardedPrefix = "/control";

    // The names of this machine, asked for only when a request needs them (they may change
    // while the daemon runs). Any case; a trailing dot is ignored.
    using MachineNames = std::function<std::vector<std::string>()>;

    // What the rule looks at in a request. The header values are those of the first header of
    // each name.
    struct Request {
        std::string_view path; // normalised, as the router matches it
        std::optional<std::string_view> host;
        std::optional<std::string_view> origin;
        bool hasFetchMetadata = false; // some header whose name begins with "Sec-Fetch-"
        bool browserUserAgent = false; // a User-Agent that begins with "Mozilla/"
        bool secure = false;           // it came over TLS
    };

    struct Verdict {
        bool allowed = true;
        // Why a request was refused, for the log: a short text naming what did not fit.
        std::string reason;
    };

    BrowserRequestPolicy(std::uint16_t port, std::vector<WebOrigin> allowedOrigins,
                         MachineNames machineNames);

    Verdict decide(const Request& request) const;

    // ORV_ALLOWED_ORIGINS: origins separated by white space. Entries that are not origins are
    // returned in `rejected`, in order, so that start-up can say which were ignored.
    struct ParsedOrigins {
        std::vector<WebOrigin> origins;
        std::vector<std::string> rejected;
    };
    static ParsedOrigins parseAllowedOrigins(std::string_view text);

    std::uint16_t port() const { return port_; }
    const std::vector<WebOrigin>& allowedOrigins() const { return allowedOrigins_; }

private:
    std::uint16_t port_;
    std::vector<WebOrigin> allowedOrigins_;
    MachineNames machineNames_;
};

} // namespace orv
