// ORV_TLS=required in the middleware chain, first after the framework's own: over plain HTTP
//
//   - a request to a path under "/control" is refused with 403 and the generic error body
//     {"error": true, "reason": "Forbidden"} before anything else looks at it: no password is
//     checked (so none is derived or counted by the throttle) and no route runs; also before
//     its body when it waits for "100 Continue". One log line each:
//       "Refused plain HTTP request POST /control/lock from [IPv4]192.168.1.20:52344: HTTPS is
//        required (ORV_TLS=required)"
//   - a GET or HEAD of any other path but the public /info/... and /ca.crt (the control page
//     and its assets, above all) is redirected with 308 to the same target over HTTPS on the
//     host and port the client asked for ("Location: https://desk.local:5154/"); a request
//     without a usable Host gets 400;
//   - everything else goes on as usual.
// Requests that came over TLS are never looked at. Start-up installs it only in that mode.
#pragma once

#include "http/Middleware.hpp"

#include <functional>
#include <string_view>

namespace orv::tls {

class TransportSecurityMiddleware : public http::Middleware {
public:
    using Log = std::function<void(std::string_view)>;

    explicit TransportSecurityMiddleware(Log log);

    http::Task<http::Response> respond(http::Request& request, http::Next next) override;
    bool passesOn(const http::Request& request) const override;
    bool checksBeforeBody(const http::Request& request) const override;
    http::Task<std::optional<http::Response>> checkBeforeBody(http::Request& request) override;

private:
    std::optional<http::Response> refusal(const http::Request& request) const;

    Log log_;
};

} // namespace orv::tls
