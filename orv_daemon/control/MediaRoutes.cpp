#include "control/MediaRoutes.hpp"

#include "control/MacMediaController.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>

namespace orv {

std::string mediaClientDescription(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    if (!peer)
        return "unknown";
    const auto address = peer->address();
    return std::string(address.is_v4() ? "[IPv4]" : "[IPv6]") + address.to_string() + ":" +
           std::to_string(peer->port());
}

void registerMediaRoutes(http::Application& app,
                         std::shared_ptr<const MacMediaController> controller,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger) {
    for (const MediaKey key : MediaKey::allCases) {
        const std::string path = "/control/media/" + std::string(key.apiPath());
        app.post(path, [controller, sessionBridge, logger, key](http::Request& request) {
            const std::string name(key.rawValue());
            const std::string client = mediaClientDescription(request.remoteEndpoint());
            logger->log("Media key " + name + " requested from " + client);
            if (!sessionBridge->consoleUserID()) {
                logger->log("Media key " + name + " rejected: no active user session");
                return http::Response::json(http::Status::service_unavailable,
                                            ErrorResponse(false, "No active user session"));
            }
            if (controller->send(key)) {
                logger->log("Media key " + name + " succeeded for client " + client);
                return http::Response::json(http::Status::ok, StatusResponse(true));
            }
            logger->log("Media key " + name + " failed for client " + client);
            return http::Response::json(http::Status::internal_server_error,
                                        ErrorResponse(false, "Media key command failed"));
        });
    }
}

} // namespace orv
