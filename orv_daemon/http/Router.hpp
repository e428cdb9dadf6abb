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
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace orv::http {

// A route's handler: a coroutine on the request's I/O thread (see Async.hpp).
using Handler = std::function<Task<Response>(Request&)>;

// A handler that computes its answer at once from memory, without waiting for anything.
template <class F>
concept ImmediateHandler = std::is_invocable_r_v<Response, F&, Request&> &&
    !std::is_invocable_r_v<Task<Response>, F&, Request&>;

struct Route {
    Handler handler;
};

class Router {
public:
    // Registers a route; a second route for the same method and path is a programming error
    // (std::logic_error). Routes are fixed before the server starts.
    void add(Method method, std::string_view path, Handler handler);
    // The same for a handler that answers at once.
    template <ImmediateHandler F> void add(Method method, std::string_view path, F handler) {
        add(method, path,
            Handler([handler = std::move(handler)](Request& request) -> Task<Response> {
                co_return handler(request);
            }));
    }

    // The route for the method and normalised path, HEAD falling back to GET; null if none.
    const Route* find(Method method, std::string_view normalisedPath) const;

    // Routes the request: the matched handler's answer, or throws RouteNotFound.
    Task<Response> respond(Request& request) const;

    void freeze() { frozen_ = true; }

private:
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const {
            return std::hash<std::string_view>{}(path);
        }
    };
    // Per path, the routes of its methods (rarely more than one or two).
    using MethodRoutes = std::vector<std::pair<Method, Route>>;

    std::unordered_map<std::string, MethodRoutes, PathHash, std::equal_to<>> routes_;
    bool frozen_ = false;
};

} // namespace orv::http
