// The password guard of the control routes.
//
// Start-up registers the daemon's one password store and appends the middleware:
//
//     app.storage().set<orv::ApiAuthConfigStoreKey>(store);
//     app.middleware().use<orv::ControlAuthMiddleware>();
//     app.middleware().use<orv::NotFoundMiddleware>();
//
// Every request whose normalised path (the one the router matches) begins with "/control"
// must carry the password while protection is active: as "Authorization: Bearer <password>"
// (scheme in any case), or, when that gives no password, as "X-ORV-Password: <password>".
// A request without a right password is answered 401 {"status": false, "error":
// "Unauthorized"} before routing, so unknown /control paths give 401 rather than 404 and no
// body is read. There is no challenge header: clients know the scheme.
//
// Where a LoginThrottle is registered (LoginThrottleKey), a client that got the password wrong
// too often is answered 429 with Retry-After and the generic error body, without deriving a
// key. A check waits for its key derivation (DerivationPool: one at a time per client, clients
// without recent wrong passwords first) at most DerivationPool::maxWait (5 s) before it is
// answered 503 with Retry-After. A request that announces its body with "Expect: 100-continue"
// is checked before the body is asked for.
// Where a VerifiedPasswordCache is registered (VerifiedPasswordCacheKey), a password that a
// derivation proved right against the record in force is let through again without one (see
// VerifiedPasswordCache.hpp); a wrong one always costs a derivation. Where the daemon's log is
// registered (DaemonLogKey), every refused password is one line:
// "Refused {path} from {client}: wrong password" (or "no password"), before the throttle's.
#pragma once

#include "http/Middleware.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orv {

class DeviceTokens;
class FileLogger;
class VerifiedPasswordCache;

// Service-storage key of the daemon's ApiAuthConfigStore. The store is registered once before
// the server starts and reloaded in place afterwards, so a new password applies to the next
// request.
struct ApiAuthConfigStoreKey {
    using Value = ApiAuthConfigStore;
};

// Service-storage key of the guard's VerifiedPasswordCache; without one every guarded request
// costs a derivation.
struct VerifiedPasswordCacheKey {
    using Value = VerifiedPasswordCache;
};

// Service-storage key of the paired devices' tokens; without one no token is accepted.
struct DeviceTokensKey {
    using Value = DeviceTokens;
};

// Service-storage key of the daemon's log, for the guard's lines.
struct DaemonLogKey {
    using Value = FileLogger;
};

// Stateless; fetches the store from the application's storage for every request. A missing
// store is a programming error: the process prints a message to stderr and aborts.
// Verification costs one PBKDF2 derivation; it runs on the DerivationPool registered under
// DerivationPoolKey (a few low-priority threads, see DerivationPool.hpp) while the request's
// coroutine waits, or on the request's own thread where none is registered.
class ControlAuthMiddleware : public http::Middleware {
public:
    static constexpr std::string_view guardedPrefix = "/control";
    static constexpr std::string_view passwordHeader = "X-ORV-Password";
    static constexpr std::string_view tokenIssuingPath = "/control/tokens";

    http::Task<http::Response> respond(http::Request& request, http::Next next) override;
    // Paths outside /control are never looked at.
    bool passesOn(const http::Request& request) const override {
        return !request.path().starts_with(guardedPrefix);
    }
    bool checksBeforeBody(const http::Request& request) const override {
        return request.path().starts_with(guardedPrefix);
    }
    http::Task<std::optional<http::Response>> checkBeforeBody(http::Request& request) override {
        return refusal(request);
    }

    // The password a request offers, from the first Authorization and X-ORV-Password headers:
    // a non-empty Bearer credential wins; otherwise a non-empty X-ORV-Password value; both
    // trimmed of white space and line breaks at their ends.
    static std::optional<std::string> extractPassword(std::optional<std::string_view> authorization,
                                                      std::optional<std::string_view> xOrvPassword);

private:
    // The answer that stops a guarded request, or none to let it pass.
    static http::Task<std::optional<http::Response>> refusal(http::Request& request);
    // The same for a credential of a device token's form.
    static std::optional<http::Response> tokenRefusal(http::Request& request,
                                                      std::string_view token);
};

} // namespace orv
