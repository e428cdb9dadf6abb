#include "control/KeepAwakeRoutes.hpp"

#include "control/BatteryStatus.hpp"
#include "control/ControlRequests.hpp"
#include "control/DelayedPowerDispatcher.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/RequestBody.hpp"
#include "control/SessionBridge.hpp"
#include "control/SessionPresence.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <optional>
#include <stdexcept>

namespace orv {

namespace {

http::Response failure(http::Status status, std::string_view text) {
    return http::Response::json(status, ErrorResponse(false, std::string(text)));
}

std::shared_ptr<KeepAwakeService> alive(const std::weak_ptr<KeepAwakeService>& service) {
    auto strong = service.lock();
    if (!strong)
        throw std::logic_error("keep-awake route used after the daemon's services stopped");
    return strong;
}

// Who is at the screen, from a presence that the routes do not keep alive.
std::optional<SessionInfo> current(const std::weak_ptr<const SessionPresence>& weak, bool known) {
    if (!known)
        return std::nullopt;
    const auto presence = weak.lock();
    if (!presence)
        throw std::logic_error("control info used after the daemon's services stopped");
    return presence->current();
}

} // namespace

void registerKeepAwakeRoutes(http::Application& app, std::shared_ptr<KeepAwakeService> keepAwake,
                             std::shared_ptr<const SessionBridge> sessionBridge,
                             std::shared_ptr<const BatteryStatus> battery,
                             std::shared_ptr<DelayedPowerDispatcher> powerDispatcher,
                             std::shared_ptr<FileLogger> logger,
                             std::shared_ptr<const SessionPresence> presence) {
    // The services live on the services loop, so they must go with the services that own them,
    // before that loop: the routes (which live as long as the application) do not keep them
    // alive.
    const std::weak_ptr<KeepAwakeService> service = keepAwake;
    const std::weak_ptr<DelayedPowerDispatcher> dispatcher = powerDispatcher;
    const std::weak_ptr<const SessionPresence> weakPresence = presence;
    const bool presenceKnown = presence != nullptr;
    app.get("/control/info",
            [service, battery, dispatcher, weakPresence,
             presenceKnown](http::Request&) -> http::Task<http::Response> {
                const auto powerDispatcher = dispatcher.lock();
                if (!powerDispatcher)
                    throw std::logic_error("control info used after the daemon's services stopped");
                std::optional<PendingPowerAction> first;
                if (const auto next = powerDispatcher->firstPending())
                    first = next->toWire();
                co_return http::Response::json(
                    http::Status::ok,
                    ControlInfoResponse(true, battery->currentBatteryInfo(),
                                        alive(service)->keepAwakeInfo(), std::move(first),
                                        current(weakPresence, presenceKnown)));
            });

    app.post(
        "/control/keepawake",
        [service, sessionBridge, logger](http::Request& request) -> http::Task<http::Response> {
            const auto body = optionalRequestBody<KeepAwakeDurationRequest>(request);
            std::expected<KeepAwakeDurationMode, std::error_code> mode =
                std::unexpected(make_error_code(KeepAwakeDurationError::invalidDuration));
            if (body)
                mode = KeepAwakeDurationRequest::resolvedMode(*body);
            auto requesting =
                requestKeepAwake(alive(service), sessionBridge, logger, mode, request.clientText());
            switch (co_await std::move(requesting)) {
            case KeepAwakeRequestResult::done:
                co_return http::Response::json(http::Status::ok, StatusResponse(true));
            case KeepAwakeRequestResult::noActiveUserSession:
                co_return failure(http::Status::service_unavailable,
                                  SessionMessages::noActiveUserSession);
            case KeepAwakeRequestResult::invalidDuration:
                co_return failure(http::Status::bad_request, "Invalid duration");
            case KeepAwakeRequestResult::launchFailed:
                break;
            }
            co_return failure(http::Status::internal_server_error, "Keep awake failed");
        });

    app.post("/control/keepawake/cancel",
             [service, logger](http::Request& request) -> http::Task<http::Response> {
                 auto disabling = requestKeepAwakeOff(alive(service), logger, request.clientText());
                 co_await std::move(disabling);
                 co_return http::Response::json(http::Status::ok, StatusResponse(true));
             });
}

} // namespace orv
