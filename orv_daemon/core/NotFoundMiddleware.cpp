#include "core/NotFoundMiddleware.hpp"

#include <OrvaneShared/APIModels.hpp>

namespace orv {

http::Response NotFoundMiddleware::notFound() {
    return http::Response::json(http::Status::not_found, ErrorResponse(false, "Not Found"));
}

http::Response NotFoundMiddleware::respond(http::Request& request, http::Next next) {
    try {
        auto response = next(request);
        if (response.status() == http::Status::not_found)
            return notFound();
        return response;
    } catch (const http::RouteNotFound&) {
        return notFound();
    }
}

} // namespace orv
