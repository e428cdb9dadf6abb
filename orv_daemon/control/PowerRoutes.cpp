#include "control/PowerRoutes.hpp"

#include "control/DelayedPowerDispatcher.hpp"
#include "control/RequestBody.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace orv {

namespace {

http::Response failure(http::Status status, std::string_view text) {
    return http::Response::json(status, ErrorResponse(false, std::string(text)));
}

} // namespace

void registerPowerRoutes(http::Application& app, std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger) {
    const std::pair<const char*, PowerAction> routes[] = {
        {"/control/shutdown", PowerAction::shutdown}, {"/control/reboot", PowerAction::reboot},
        {"/control/sleep", PowerAction::sleep},       {"/control/hibernate", PowerAction::sleep},
        {"/control/lock", PowerAction::lock},
    };
    // The dispatcher lives on the services loop, so it must go with the services that own it,
    // before that loop: the routes (which live as long as the application) do not keep it alive.
    const std::weak_ptr<DelayedPowerDispatcher> weakDispatcher = dispatcher;
    for (const auto& [path, action] : routes) {
        app.post(path, [weakDispatcher, sessionBridge, logger,
                        action](http::Request& request) -> http::Task<http::Response> {
            const std::string name(action.rawValue());
            const std::string client = request.clientText();
            logger->log("Power action " + name + " requested from " + client);
            const auto body = optionalRequestBody<PowerTimeoutRequest>(request);
            if (!body)
                co_return failure(http::Status::bad_request, "Invalid timeout");
            const std::int64_t delay =
                DelayedPowerDispatcher::boundedDelay(PowerTimeoutRequest::resolvedTimeout(*body));
            if (action == PowerAction::lock && !sessionBridge->consoleUserID()) {
                logger->log("Power action lock rejected: no active user session");
                co_return failure(http::Status::service_unavailable,
                                  SessionMessages::noActiveUserSession);
            }
            const auto dispatcher = weakDispatcher.lock();
            if (!dispatcher)
                throw std::logic_error("power route used after the daemon's services stopped");
            auto scheduling = dispatcher->schedule(action, delay, client);
            const auto scheduled = co_await std::move(scheduling);
            if (!scheduled) {
                auto refused = http::Response::genericError(
                    http::Status::too_many_requests,
                    boost::beast::http::obsolete_reason(http::Status::too_many_requests));
                refused.headers().set(boost::beast::http::field::retry_after,
                                      std::to_string(scheduled.error().retryAfter.count()));
                co_return refused;
            }
            auto response = http::Response::json(http::Status::ok, StatusResponse(true));
            response.afterSent([weakDispatcher, id = scheduled->id] {
                if (auto alive = weakDispatcher.lock())
                    alive->release(id);
            });
            co_return response;
        });
    }
}

} // namespace orv
