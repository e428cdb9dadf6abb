/*
 * Keeps, per normalised path, a short list of method and route pairs. `add` checks and fills that
 * list before `freeze`. `find` looks up the path and then scans its methods. `respond` routes a
 * request, reads its body, then awaits the matched handler.
 */
#include "http/Router.hpp"

#include <stdexcept>

namespace orv::http {

void Router::add(Method method, std::string_view path, Handler handler) {
    if (frozen_)
        throw std::logic_error("routes cannot be added after the server started");
    if (method == Method::unknown)
        throw std::invalid_argument("a route needs a known HTTP method");
    if (!handler)
        throw std::invalid_argument("a route needs a handler");
    const auto normalised = normalisePath(path);
    // The path key is created on first use, so each path holds every method registered for it.
    auto& methods = routes_[normalised];
    for (const auto& [existing, route] : methods)
        if (existing == method)
            throw std::logic_error(
                "route registered twice: " + std::string(boost::beast::http::to_string(method)) +
                ' ' + normalised);
    methods.emplace_back(method, Route{std::move(handler)});
}

const Route* Router::find(Method method, std::string_view normalisedPath) const {
    if (method == Method::unknown)
        return nullptr;
    const auto it = routes_.find(normalisedPath);
    if (it == routes_.end())
        return nullptr;
    // A GET route is remembered during the scan so that HEAD falls back to it only when no HEAD
    // route exists. For example, with only GET at a path, HEAD gets the GET route and POST gets
    // null.
    const Route* get = nullptr;
    for (const auto& [candidate, route] : it->second) {
        if (candidate == method)
            return &route;
        if (candidate == Method::get)
            get = &route;
    }
    return method == Method::head ? get : nullptr;
}

Task<Response> Router::respond(Request& request) const {
    const Route* route = find(request.method(), request.path());
    if (!route)
        throw RouteNotFound();
    (void)request.body(); // the body limit applies to every route, before its handler
    co_return co_await route->handler(request);
}

} // namespace orv::http
