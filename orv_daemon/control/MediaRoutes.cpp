#include "control/MediaRoutes.hpp"

#include "control/ControlRequests.hpp"
#include "control/MacMediaController.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <stdexcept>

namespace orv {

std::string mediaClientDescription(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    return http::clientText(peer);
}

void registerMediaRoutes(http::Application& app, std::shared_ptr<MacMediaController> controller,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger) {
    // The controller lives on the services loop, so it must go with the services that own it,
    // before that loop: the routes (which live as long as the application) do not keep it alive.
    const std::weak_ptr<MacMediaController> weakController = controller;
    for (const MediaKey key : MediaKey::allCases) {
        const std::string path = "/control/media/" + std::string(key.apiPath());
        app.post(
            path,
            [weakController, sessionBridge, logger,
             key](http::Request& request) -> http::Task<http::Response> {
                const auto controller = weakController.lock();
                if (!controller)
                    throw std::logic_error("media route used after the daemon's services stopped");
                auto requesting =
                    requestMediaKey(controller, sessionBridge, logger, key, request.clientText());
                switch (co_await std::move(requesting)) {
                case MediaRequestResult::sent:
                    co_return http::Response::json(http::Status::ok, StatusResponse(true));
                case MediaRequestResult::noActiveUserSession:
                    co_return http::Response::json(
                        http::Status::service_unavailable,
                        ErrorResponse(false, std::string(SessionMessages::noActiveUserSession)));
                case MediaRequestResult::busy: {
                    auto refused = http::Response::genericError(
                        http::Status::too_many_requests,
                        boost::beast::http::obsolete_reason(http::Status::too_many_requests));
                    refused.headers().set(boost::beast::http::field::retry_after, "1");
                    co_return refused;
                }
                case MediaRequestResult::failed:
                    break;
                }
                co_return http::Response::json(http::Status::internal_server_error,
                                               ErrorResponse(false, "Media key command failed"));
            });
    }
}

} // namespace orv
