#include "core/NotFoundMiddleware.hpp"

#include <OrvaneShared/APIModels.hpp>

namespace orv {

http::Response NotFoundMiddleware::notFound() {
    return http::Response::json(http::Status::not_found, ErrorResponse(false, "Not Found"));
}

http::Task<http::Response> NotFoundMiddleware::respond(http::Request& request, http::Next next) {
    try {
        auto response = co_await next(request);
        if (response.status() == http::Status::not_found)
            co_return notFound();
        co_return response;
    } catch (const http::RouteNotFound&) {
    }
    co_return notFound();
}

} // namespace orv
