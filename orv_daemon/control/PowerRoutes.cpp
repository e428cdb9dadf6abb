#include "control/PowerRoutes.hpp"

#include "control/DelayedPowerDispatcher.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv {

namespace {

// The body as a PowerTimeoutRequest, or none when there is no JSON body of that shape.
std::optional<PowerTimeoutRequest> timeoutRequest(const http::Request& request) {
    const auto json = request.jsonBody();
    if (!json)
        return std::nullopt;
    auto decoded = PowerTimeoutRequest::fromJSON(*json);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

} // namespace

void registerPowerRoutes(http::Application& app, std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                         std::shared_ptr<const SessionBridge> sessionBridge) {
    const std::pair<const char*, PowerAction> routes[] = {
        {"/control/shutdown", PowerAction::shutdown}, {"/control/reboot", PowerAction::reboot},
        {"/control/sleep", PowerAction::sleep},       {"/control/hibernate", PowerAction::sleep},
        {"/control/lock", PowerAction::lock},
    };
    // The dispatcher's queue lives on the services loop, so the dispatcher must go with the
    // services that own it, before that loop: the routes (which live as long as the
    // application) do not keep it alive.
    const std::weak_ptr<DelayedPowerDispatcher> weakDispatcher = dispatcher;
    for (const auto& [path, action] : routes) {
        app.post(path, [weakDispatcher, sessionBridge, action](http::Request& request) {
            const std::int64_t delay =
                PowerTimeoutRequest::resolvedTimeout(timeoutRequest(request));
            if (action == PowerAction::lock && !sessionBridge->consoleUserID())
                return http::Response::json(http::Status::service_unavailable,
                                            ErrorResponse(false, "No active user session"));
            if (weakDispatcher.expired())
                throw std::logic_error("power route used after the daemon's services stopped");
            auto response = http::Response::json(http::Status::ok, StatusResponse(true));
            response.afterSent([weakDispatcher, action, delay] {
                if (auto dispatcher = weakDispatcher.lock())
                    dispatcher->schedule(action, delay);
            });
            return response;
        });
    }
}

} // namespace orv
