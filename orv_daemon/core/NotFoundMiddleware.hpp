// The daemon's answer to a request that matches no route.
#pragma once

#include "http/Middleware.hpp"

namespace orv {

// Last in the chain, just before the router. When the router finds no route for the method
// and path, or the rest of the chain answers 404, the answer is replaced by a fresh 404 with
// the body {"status": false, "error": "Not Found"} and none of the replaced answer's headers.
// Every other answer and every other error passes through unchanged.
class NotFoundMiddleware : public http::Middleware {
public:
    http::Task<http::Response> respond(http::Request& request, http::Next next) override;

    static http::Response notFound();
};

} // namespace orv
