#include "core/ApplicationAuth.hpp"

#include "core/DerivationPool.hpp"
#include "core/DeviceTokens.hpp"
#include "core/LoginThrottle.hpp"
#include "core/VerifiedPasswordCache.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/DeviceTokenRecords.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv {
namespace {

// Length of the white-space or line-break character at the start (or, with `atEnd`, at the
// end) of `s`, or 0. Covers ASCII white space and the Unicode separators encoded in UTF-8
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), so that
// a password pasted with a non-breaking space at either end still matches.
std::size_t spaceLength(std::string_view s, bool atEnd) {
    if (s.empty())
        return 0;
    const auto ascii = static_cast<unsigned char>(atEnd ? s.back() : s.front());
    if (ascii == ' ' || (ascii >= 0x09 && ascii <= 0x0D))
        return 1;
    auto matches = [&](std::string_view sequence) {
        return atEnd ? s.ends_with(sequence) : s.starts_with(sequence);
    };
    for (std::string_view two : {"\xC2\x85", "\xC2\xA0"})
        if (matches(two))
            return 2;
    for (std::string_view three :
         {"\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
          "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
          "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
          "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (matches(three))
            return 3;
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    while (auto n = spaceLength(s, false))
        s.remove_prefix(n);
    while (auto n = spaceLength(s, true))
        s.remove_suffix(n);
    return s;
}

bool isBearer(std::string_view scheme) {
    constexpr std::string_view bearer = "bearer";
    if (scheme.size() != bearer.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = scheme[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != bearer[i])
            return false;
    }
    return true;
}

// The credentials of "Bearer <credentials>": the value is split at its first space into at
// most two pieces, empty pieces ignored (so leading spaces and extra spaces after the scheme
// do not count).
std::optional<std::string_view> bearerCredentials(std::string_view authorization) {
    while (!authorization.empty() && authorization.front() == ' ')
        authorization.remove_prefix(1);
    const auto space = authorization.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt; // one piece only
    const auto scheme = authorization.substr(0, space);
    const auto rest = authorization.substr(space + 1);
    if (rest.empty() || !isBearer(scheme))
        return std::nullopt;
    return rest;
}

// Remembers a password a derivation has just proven against the record of `generation`.
void rememberProven(const http::Request& request, const std::string& password,
                    std::uint64_t generation) {
    if (const auto cache = request.application().storage().get<VerifiedPasswordCacheKey>())
        cache->remember(password, generation, VerifiedPasswordCache::Clock::now());
}

// When the derivation of a client's password runs (see DerivationPool.hpp): after the other
// checks of the same client, which may prove that very password meanwhile; behind clients with
// fewer recent wrong passwords; not at all once the client has hung up. A proven password is
// remembered before the client's next check looks for it.
DerivationPool::Check derivationOrder(http::Request& request, const http::ClientGroup& client,
                                      const std::string& password, std::uint64_t generation) {
    const auto& storage = request.application().storage();
    return DerivationPool::Check{
        .client = client,
        .rank = [throttle = storage.get<LoginThrottleKey>(),
                 client] { return throttle ? throttle->recentFailures(client) : 0u; },
        .settled =
            [cache = storage.get<VerifiedPasswordCacheKey>(), password, generation] {
                return cache &&
                       cache->contains(password, generation, VerifiedPasswordCache::Clock::now());
            },
        .abandoned = [&request] { return request.clientGone(); },
        .proven = [&request, password,
                   generation] { rememberProven(request, password, generation); },
    };
}

// On the daemon's derivation pool when one is registered, else on the request's own thread.
// A match is remembered in the verified-password cache either way.
http::Task<DerivationPool::Outcome> verify(http::Request& request,
                                           std::shared_ptr<const ApiAuthConfigStore> store,
                                           std::string password, const http::ClientGroup& client,
                                           std::uint64_t generation) {
    if (const auto pool = request.application().storage().get<DerivationPoolKey>()) {
        request.watchForHangUp();
        auto order = derivationOrder(request, client, password, generation);
        auto deriving = pool->verify(std::move(store), std::move(password), std::move(order));
        co_return co_await std::move(deriving);
    }
    if (!store->verify(password))
        co_return DerivationPool::Outcome::mismatch;
    rememberProven(request, password, generation);
    co_return DerivationPool::Outcome::match;
}

void logRefusal(const http::Request& request, std::string_view why) {
    if (const auto log = request.application().storage().get<DaemonLogKey>())
        log->log("Refused " + request.path() + " from " + request.clientText() + ": " +
                 std::string(why));
}

// The scheme and realm a client is to answer with (the body stays the API's).
http::Response unauthorized() {
    auto response =
        http::Response::json(http::Status::unauthorized, ErrorResponse(false, "Unauthorized"));
    response.headers().set(boost::beast::http::field::www_authenticate,
                           "Bearer realm=\"Orvane Server\"");
    return response;
}

// The generic error body with a Retry-After header (whole seconds).
http::Response retryLater(http::Status status, std::chrono::seconds after) {
    auto response =
        http::Response::genericError(status, boost::beast::http::obsolete_reason(status));
    response.headers().set(boost::beast::http::field::retry_after,
                           std::to_string(std::max<long long>(1, after.count())));
    return response;
}

[[noreturn]] void missingStore() {
    std::fputs("ApiAuthConfigStore not configured. Call app.storage[ApiAuthConfigStoreKey.self] = "
               "store first.\n",
               stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace

std::optional<std::string>
ControlAuthMiddleware::extractPassword(std::optional<std::string_view> authorization,
                                       std::optional<std::string_view> xOrvPassword) {
    if (authorization) {
        if (const auto credentials = bearerCredentials(*authorization)) {
            const auto password = trimSpace(*credentials);
            if (!password.empty())
                return std::string(password);
        }
    }
    if (xOrvPassword) {
        const auto password = trimSpace(*xOrvPassword);
        if (!password.empty())
            return std::string(password);
    }
    return std::nullopt;
}

http::Task<std::optional<http::Response>> ControlAuthMiddleware::refusal(http::Request& request) {
    if (!request.path().starts_with(guardedPrefix))
        co_return std::nullopt;

    const auto store = request.application().storage().get<ApiAuthConfigStoreKey>();
    if (!store)
        missingStore();
    if (!store->isProtectionActive())
        co_return std::nullopt;

    const auto password =
        extractPassword(request.header("Authorization"), request.header(passwordHeader));
    if (!password) {
        logRefusal(request, "no password");
        co_return unauthorized(); // no guess, nothing to count
    }
    if (DeviceTokenRecords::looksLikeToken(*password))
        co_return tokenRefusal(request, *password);

    const auto throttle = request.application().storage().get<LoginThrottleKey>();
    const auto client = http::ClientGroup::of(request.remoteAddress());
    if (throttle) {
        if (const auto wait = throttle->begin(client))
            co_return retryLater(http::Status::too_many_requests, *wait);
    }
    // A password shown right before, against this very record, needs no second derivation.
    const auto cache = request.application().storage().get<VerifiedPasswordCacheKey>();
    const auto generation = store->generation();
    if (cache && cache->contains(*password, generation, VerifiedPasswordCache::Clock::now())) {
        if (throttle)
            throttle->finish(client, true);
        co_return std::nullopt;
    }
    auto verifying = verify(request, store, *password, client, generation);
    const auto outcome = co_await std::move(verifying);
    switch (outcome) {
    case DerivationPool::Outcome::match:
        if (throttle)
            throttle->finish(client, true);
        co_return std::nullopt;
    case DerivationPool::Outcome::mismatch:
        logRefusal(request, "wrong password");
        if (throttle)
            throttle->finish(client, false);
        co_return unauthorized();
    case DerivationPool::Outcome::busy:
        if (throttle)
            throttle->abandon(client);
        co_return retryLater(http::Status::service_unavailable, std::chrono::seconds(1));
    case DerivationPool::Outcome::abandoned:
        if (throttle)
            throttle->abandon(client);
        co_return unauthorized(); // nobody is left to read it
    }
    co_return unauthorized();
}

std::optional<http::Response> ControlAuthMiddleware::tokenRefusal(http::Request& request,
                                                                  std::string_view token) {
    const auto tokens = request.application().storage().get<DeviceTokensKey>();
    if (!tokens || !tokens->verify(token)) {
        logRefusal(request, "unknown device token");
        return unauthorized();
    }
    if (request.path() == tokenIssuingPath)
        return http::Response::json(
            http::Status::forbidden,
            ErrorResponse(false, "Pairing a device takes the password, not a device token"));
    return std::nullopt;
}

http::Task<http::Response> ControlAuthMiddleware::respond(http::Request& request, http::Next next) {
    // Checked already before its body was asked for ("Expect: 100-continue").
    if (!request.checkedBeforeBody()) {
        if (auto refused = co_await refusal(request))
            co_return std::move(*refused);
    }
    co_return co_await next(request);
}

} // namespace orv
