#include "core/PublicRoutes.hpp"

#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/Constants.hpp>

namespace orv {

void registerPublicRoutes(http::Application& app) {
    // Both answers are built from constants: they never block, so the server may answer them
    // on its I/O threads (the liveness probe stays quick while workers are busy).
    constexpr http::RouteOptions nonBlocking{.nonBlocking = true};
    app.get(
        "/info/status",
        [](http::Request&) { return http::Response::json(http::Status::ok, StatusResponse(true)); },
        nonBlocking);
    app.get(
        "/info/version",
        [](http::Request&) {
            return http::Response::json(http::Status::ok,
                                        VersionResponse(std::string(AppConstants::version)));
        },
        nonBlocking);
}

} // namespace orv
