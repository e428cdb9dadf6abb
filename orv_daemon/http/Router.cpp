#include "http/Router.hpp"

#include <stdexcept>

namespace orv::http {

std::string Router::key(Method method, const std::string& normalisedPath) {
    std::string k(boost::beast::http::to_string(method));
    k += ' ';
    k += normalisedPath;
    return k;
}

void Router::add(Method method, std::string_view path, Handler handler) {
    if (frozen_)
        throw std::logic_error("routes cannot be added after the server started");
    if (method == Method::unknown)
        throw std::invalid_argument("a route needs a known HTTP method");
    if (!handler)
        throw std::invalid_argument("a route needs a handler");
    const auto normalised = joinPath(pathSegments(path));
    auto [it, inserted] = routes_.emplace(key(method, normalised), std::move(handler));
    if (!inserted)
        throw std::logic_error("route registered twice: " + it->first);
}

const Handler* Router::find(Method method, const std::string& normalisedPath) const {
    if (method == Method::unknown)
        return nullptr;
    if (auto it = routes_.find(key(method, normalisedPath)); it != routes_.end())
        return &it->second;
    if (method == Method::head)
        return find(Method::get, normalisedPath);
    return nullptr;
}

Response Router::respond(Request& request) const {
    const Handler* handler = find(request.method(), request.path());
    if (!handler)
        throw RouteNotFound();
    (void)request.body(); // the body limit applies to every route, before its handler
    return (*handler)(request);
}

} // namespace orv::http
