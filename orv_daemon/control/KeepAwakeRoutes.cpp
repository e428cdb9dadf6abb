#include "control/KeepAwakeRoutes.hpp"

#include "control/BatteryStatus.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <optional>
#include <stdexcept>

namespace orv {

namespace {

// The body as a KeepAwakeDurationRequest, or none when there is no JSON body of that shape.
std::optional<KeepAwakeDurationRequest> durationRequest(const http::Request& request) {
    const auto json = request.jsonBody();
    if (!json)
        return std::nullopt;
    auto decoded = KeepAwakeDurationRequest::fromJSON(*json);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

http::Response failure(http::Status status, const char* text) {
    return http::Response::json(status, ErrorResponse(false, text));
}

std::shared_ptr<KeepAwakeService> alive(const std::weak_ptr<KeepAwakeService>& service) {
    auto strong = service.lock();
    if (!strong)
        throw std::logic_error("keep-awake route used after the daemon's services stopped");
    return strong;
}

} // namespace

void registerKeepAwakeRoutes(http::Application& app, std::shared_ptr<KeepAwakeService> keepAwake,
                             std::shared_ptr<const SessionBridge> sessionBridge,
                             std::shared_ptr<const BatteryStatus> battery) {
    // The service's queue lives on the services loop, so the service must go with the services
    // that own it, before that loop: the routes (which live as long as the application) do not
    // keep it alive.
    const std::weak_ptr<KeepAwakeService> service = keepAwake;
    app.get("/control/info", [service, battery](http::Request&) {
        return http::Response::json(http::Status::ok,
                                    ControlInfoResponse(true, battery->currentBatteryInfo(),
                                                        alive(service)->keepAwakeInfo()));
    });

    app.post("/control/keepawake", [service, sessionBridge](http::Request& request) {
        if (!sessionBridge->consoleUserID())
            return failure(http::Status::service_unavailable, "No active user session");
        const auto keepAwake = alive(service);
        const auto mode = KeepAwakeDurationRequest::resolvedMode(durationRequest(request));
        std::expected<void, std::error_code> result;
        if (!mode) {
            result = std::unexpected(mode.error());
        } else if (mode->kind() == KeepAwakeDurationMode::Kind::off) {
            keepAwake->disable();
        } else if (mode->isTimed()) {
            result = keepAwake->enable(mode->seconds(), false);
        } else {
            result = keepAwake->enable(0, true);
        }
        if (result)
            return http::Response::json(http::Status::ok, StatusResponse(true));
        if (result.error() == KeepAwakeDurationError::invalidDuration)
            return failure(http::Status::bad_request, "Invalid duration");
        if (result.error() == KeepAwakeServiceError::helperLaunchFailed)
            return failure(http::Status::internal_server_error, "Keep awake failed");
        throw std::system_error(result.error());
    });

    app.post("/control/keepawake/cancel", [service](http::Request&) {
        alive(service)->disable();
        return http::Response::json(http::Status::ok, StatusResponse(true));
    });
}

} // namespace orv
