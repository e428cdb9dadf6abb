// The daemon's own control page: GET / and its few assets under /ui/, public like /info, and
// compiled into the daemon (ControlPageAssets.hpp). The page is a client of the control API like
// any app: it sends the password only when the API asks for it, and the browser rule
// (BrowserRequestPolicy) admits it because it is served by the daemon under its own names.
//
// Every answer carries a strict Content-Security-Policy (nothing from other origins, no inline
// script or style, no framing), "X-Content-Type-Options: nosniff" and "Referrer-Policy:
// no-referrer". The assets' names carry a hash of their content, so they are cached for a year
// ("immutable"); the page itself is revalidated on every visit by its ETag (304 when it did not
// change). A client that accepts gzip gets the compressed form ("Content-Encoding: gzip",
// "Vary: Accept-Encoding"). Any other path under /ui/ is answered by the not-found rule.
#pragma once

#include "http/Response.hpp"
#include "ui/ControlPageAssets.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace orv::http {
class Application;
class Request;
} // namespace orv::http

namespace orv {

inline constexpr std::string_view controlPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Whether an Accept-Encoding value admits gzip: a "gzip" (or "x-gzip") coding, or failing
// that "*", with a quality above 0. ASCII case is ignored.
bool acceptsGzip(std::optional<std::string_view> acceptEncoding);

// Whether an If-None-Match value names `etag` ("*" names every one; weak tags compare by
// their opaque part).
bool etagMatches(std::optional<std::string_view> ifNoneMatch, std::string_view etag);

// The answer to GET or HEAD of an asset, computed from memory.
http::Response controlPageResponse(const PageAsset& asset, const http::Request& request);

// Registers GET (and so HEAD) for every asset.
void registerControlPageRoutes(http::Application& app,
                               std::span<const PageAsset> assets = controlPageAssets());

} // namespace orv
