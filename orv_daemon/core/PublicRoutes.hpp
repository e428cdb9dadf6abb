// The two routes that need no password: the liveness probe and the version.
#pragma once

namespace orv::http {
class Application;
}

namespace orv {

// Registers GET /info/status ({"status": true}) and GET /info/version
// ({"version": AppConstants::version}), in that order. HEAD is answered by the same routes.
void registerPublicRoutes(http::Application& app);

} // namespace orv
