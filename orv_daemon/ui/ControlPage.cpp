#include "ui/ControlPage.hpp"

#include "http/Application.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace orv {

namespace {

constexpr std::string_view spaces = " \t";

std::string_view trimmed(std::string_view text) {
    const auto start = text.find_first_not_of(spaces);
    if (start == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(spaces);
    return text.substr(start, end - start + 1);
}

// Calls `each` with every element of a comma-separated header value, trimmed, empty ones left
// out.
template <class Each> void forEachElement(std::string_view list, Each each) {
    while (!list.empty()) {
        const auto comma = std::min(list.find(','), list.size());
        if (const auto element = trimmed(list.substr(0, comma)); !element.empty())
            each(element);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
}

// The quality of one Accept-Encoding element's parameters: 1 without a q parameter, 0 for
// "q=0" (or "0.", "0.0" ...) and for a q value that is not one.
bool qualityAboveZero(std::string_view parameters) {
    while (!parameters.empty()) {
        const auto semicolon = std::min(parameters.find(';'), parameters.size());
        const auto parameter = trimmed(parameters.substr(0, semicolon));
        parameters.remove_prefix(std::min(semicolon + 1, parameters.size()));
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos ||
            !boost::beast::iequals(trimmed(parameter.substr(0, equals)), "q"))
            continue;
        const auto value = trimmed(parameter.substr(equals + 1));
        if (value.empty() || value.size() > 5)
            return false;
        if (value[0] == '1')
            return value.size() == 1 ||
                   (value[1] == '.' && value.find_first_not_of('0', 2) == std::string_view::npos);
        if (value[0] != '0')
            return false;
        if (value.size() == 1)
            return false;
        if (value[1] != '.')
            return false;
        const auto digits = value.substr(2);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        return digits.find_first_not_of('0') != std::string_view::npos;
    }
    return true;
}

} // namespace

bool acceptsGzip(std::optional<std::string_view> acceptEncoding) {
    if (!acceptEncoding)
        return false;
    std::optional<bool> gzip;
    std::optional<bool> any;
    forEachElement(*acceptEncoding, [&](std::string_view element) {
        const auto semicolon = std::min(element.find(';'), element.size());
        const auto coding = trimmed(element.substr(0, semicolon));
        const bool accepted =
            qualityAboveZero(element.substr(std::min(semicolon + 1, element.size())));
        if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip"))
            gzip = gzip.value_or(false) || accepted;
        else if (coding == "*")
            any = any.value_or(false) || accepted;
    });
    if (gzip)
        return *gzip;
    return any.value_or(false);
}

bool etagMatches(std::optional<std::string_view> ifNoneMatch, std::string_view etag) {
    if (!ifNoneMatch)
        return false;
    if (trimmed(*ifNoneMatch) == "*")
        return true;
    bool found = false;
    forEachElement(*ifNoneMatch, [&](std::string_view element) {
        if (element.starts_with("W/"))
            element.remove_prefix(2);
        found = found || element == etag;
    });
    return found;
}

http::Response controlPageResponse(const PageAsset& asset, const http::Request& request) {
    namespace field = boost::beast::http;
    const bool gzip = !asset.gzipBody.empty() && acceptsGzip(request.header("Accept-Encoding"));
    const auto etag = gzip ? asset.gzipEtag : asset.etag;

    http::Response response(http::Status::ok);
    auto& headers = response.headers();
    headers.set(field::field::cache_control,
                asset.immutable ? "public, max-age=31536000, immutable" : "no-cache");
    headers.set(field::field::etag, etag);
    if (!asset.gzipBody.empty())
        headers.set(field::field::vary, "Accept-Encoding");
    headers.set("Content-Security-Policy", controlPageSecurityPolicy);
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("Referrer-Policy", "no-referrer");

    if (etagMatches(request.header("If-None-Match"), etag)) {
        response.setStatus(http::Status::not_modified);
        return response;
    }
    if (gzip)
        headers.set(field::field::content_encoding, "gzip");
    response.setBody(std::string(gzip ? asset.gzipBody : asset.body), asset.contentType);
    return response;
}

void registerControlPageRoutes(http::Application& app, std::span<const PageAsset> assets) {
    // Built from memory alone, at once.
    for (const PageAsset& asset : assets)
        app.get(asset.path,
                [asset](http::Request& request) { return controlPageResponse(asset, request); });
}

} // namespace orv
