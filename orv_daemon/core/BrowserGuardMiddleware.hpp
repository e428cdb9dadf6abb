// The browser rule of the control routes in the middleware chain (the rule itself is
// BrowserRequestPolicy). Start-up puts it in front of the password guard, so that a refused
// browser request costs no key derivation and no guess of the login throttle:
//
//     auto policy = orv::makeDaemonBrowserPolicy(port, log);
//     app.middleware().use<orv::BrowserGuardMiddleware>(policy, log);
//     app.middleware().use<orv::ControlAuthMiddleware>();
//
// A refused request is answered 403 with the generic error body {"error": true, "reason":
// "Forbidden"} and no other header (never an Access-Control-Allow-* one: an OPTIONS request
// from another origin is refused like any other, and one that passes goes on to the password
// guard and the router, which have no CORS answer either). Each refusal is one log line:
//   "Refused browser request {METHOD} {path} from {client}: {why}"
// with {client} as "[IPv4]192.168.1.20:52344".
#pragma once

#include "core/BrowserRequestPolicy.hpp"
#include "http/Middleware.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class BrowserGuardMiddleware : public http::Middleware {
public:
    using Log = std::function<void(std::string_view)>;

    BrowserGuardMiddleware(std::shared_ptr<const BrowserRequestPolicy> policy, Log log);

    http::Task<http::Response> respond(http::Request& request, http::Next next) override;
    bool passesOn(const http::Request& request) const override;
    bool checksBeforeBody(const http::Request& request) const override;
    http::Task<std::optional<http::Response>> checkBeforeBody(http::Request& request) override;

    // What the policy looks at in a request.
    static BrowserRequestPolicy::Request policyView(const http::Request& request);

private:
    std::optional<http::Response> refusal(const http::Request& request) const;

    std::shared_ptr<const BrowserRequestPolicy> policy_;
    Log log_;
};

inline constexpr const char* allowedOriginsVariable = "ORV_ALLOWED_ORIGINS";

// The names this machine answers to: its host name, "<first label of the host name>.local"
// and the mDNS responder's current name ("name-2.local" after a conflict), read afresh on
// every call.
std::vector<std::string> thisMachineNames();

// The one of those names that a browser elsewhere on the network is best pointed at: the mDNS
// responder's current name, else "<first label of the host name>.local"; none when neither is
// known.
std::optional<std::string> thisMachineLocalName();

// The daemon's policy: its port, the origins of ORV_ALLOWED_ORIGINS (read now; an entry that
// is not an origin is ignored with a log line, and the admitted ones are logged once) and
// thisMachineNames().
std::shared_ptr<const BrowserRequestPolicy>
makeDaemonBrowserPolicy(std::uint16_t port, const BrowserGuardMiddleware::Log& log);

} // namespace orv
