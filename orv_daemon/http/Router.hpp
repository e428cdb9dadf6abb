// Routing by method and path.
//
// A route is a method plus a path whose segments must match exactly and case-sensitively
// (paths are normalised as described in Request.hpp, so "/info/status/", "/info//status" and
// "/info/status" are the same route). There are no parameters or wildcards. A HEAD request is
// served by the GET route of the same path (the server then sends the headers without the
// body). A path registered only for other methods does not match.
//
// No match: the router throws `RouteNotFound` (a 404 HttpError).
//
// Before a matched handler runs, the router reads the body: a body over the size limit is
// answered 413 "Payload Too Large" on every route, whether or not the handler uses the body.
#pragma once

#include "http/Middleware.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::http {

using Handler = std::function<Response(Request&)>;

class Router {
public:
    // Registers a route; a second route for the same method and path is a programming error
    // (std::logic_error). Routes are fixed before the server starts.
    void add(Method method, std::string_view path, Handler handler);

    // The handler for the request's method and path, HEAD falling back to GET; null if none.
    const Handler* find(Method method, const std::string& normalisedPath) const;

    // Routes the request: the matched handler's answer, or throws RouteNotFound.
    Response respond(Request& request) const;

    void freeze() { frozen_ = true; }

private:
    static std::string key(Method method, const std::string& normalisedPath);

    std::unordered_map<std::string, Handler> routes_;
    bool frozen_ = false;
};

} // namespace orv::http
