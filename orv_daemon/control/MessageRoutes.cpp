#include "control/MessageRoutes.hpp"

#include "control/ControlRequests.hpp"
#include "control/PowerNotices.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <stdexcept>
#include <string>

namespace orv {

namespace {

http::Response failure(http::Status status, std::string_view text) {
    return http::Response::json(status, ErrorResponse(false, std::string(text)));
}

} // namespace

void registerMessageRoutes(http::Application& app, std::shared_ptr<ScreenMessages> messages,
                           std::shared_ptr<const SessionBridge> sessionBridge,
                           std::shared_ptr<FileLogger> logger) {
    // The service lives on the services loop, so it must go with the services that own it,
    // before that loop: the route (which lives as long as the application) does not keep it
    // alive.
    const std::weak_ptr<ScreenMessages> weakMessages = messages;
    app.post(
        "/control/notify",
        [weakMessages, sessionBridge,
         logger](http::Request& request) -> http::Task<http::Response> {
            const std::string client = request.clientText();
            const auto service = weakMessages.lock();
            if (!service)
                throw std::logic_error("message route used after the daemon's services stopped");
            auto requesting = requestScreenMessage(
                service, sessionBridge, logger, readScreenMessage(request.body()),
                "Message from " + PowerNotices::requesterAddress(client), client);
            const auto result = co_await std::move(requesting);
            using Kind = MessageRequestResult::Kind;
            switch (result.kind) {
            case Kind::shown:
                co_return http::Response::json(http::Status::ok, StatusResponse(true));
            case Kind::invalid:
                co_return failure(http::Status::bad_request, result.error);
            case Kind::noActiveUserSession:
                co_return failure(http::Status::service_unavailable,
                                  SessionMessages::noActiveUserSession);
            case Kind::busy: {
                auto refused = http::Response::genericError(
                    http::Status::too_many_requests,
                    boost::beast::http::obsolete_reason(http::Status::too_many_requests));
                refused.headers().set(boost::beast::http::field::retry_after, "1");
                co_return refused;
            }
            case Kind::noNotificationServer:
                co_return failure(http::Status::service_unavailable,
                                  "No notification server at the screen");
            case Kind::failed:
                break;
            }
            co_return failure(http::Status::internal_server_error, "Message could not be shown");
        });
}

} // namespace orv
