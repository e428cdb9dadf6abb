#include "core/PublicRoutes.hpp"

#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/Constants.hpp>

namespace orv {

void registerPublicRoutes(http::Application& app) {
    app.get("/info/status", [](http::Request&) {
        return http::Response::json(http::Status::ok, StatusResponse(true));
    });
    app.get("/info/version", [](http::Request&) {
        return http::Response::json(http::Status::ok,
                                    VersionResponse(std::string(AppConstants::version)));
    });
}

} // namespace orv
