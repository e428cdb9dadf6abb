#include "control/PowerRoutes.hpp"

#include "control/ControlRequests.hpp"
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
#include <vector>

namespace orv {

namespace {

http::Response failure(http::Status status, std::string_view text) {
    return http::Response::json(status, ErrorResponse(false, std::string(text)));
}

std::shared_ptr<DelayedPowerDispatcher> alive(const std::weak_ptr<DelayedPowerDispatcher>& weak) {
    auto dispatcher = weak.lock();
    if (!dispatcher)
        throw std::logic_error("power route used after the daemon's services stopped");
    return dispatcher;
}

} // namespace

void registerPowerRoutes(http::Application& app, std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger,
                         std::shared_ptr<const SessionPresence> presence) {
    const std::pair<const char*, PowerAction> routes[] = {
        {"/control/shutdown", PowerAction::shutdown}, {"/control/reboot", PowerAction::reboot},
        {"/control/sleep", PowerAction::sleep},       {"/control/hibernate", PowerAction::sleep},
        {"/control/lock", PowerAction::lock},
    };
    // The dispatcher lives on the services loop, so it must go with the services that own it,
    // before that loop: the routes (which live as long as the application) do not keep it alive.
    const std::weak_ptr<DelayedPowerDispatcher> weakDispatcher = dispatcher;
    const std::weak_ptr<const SessionPresence> weakPresence = presence;
    const bool presenceKnown = presence != nullptr;
    for (const auto& [path, action] : routes) {
        app.post(path,
                 [weakDispatcher, sessionBridge, logger, weakPresence, presenceKnown,
                  action](http::Request& request) -> http::Task<http::Response> {
                     auto presence = weakPresence.lock();
                     if (presenceKnown && !presence)
                         throw std::logic_error(
                             "power route used after the daemon's services stopped");
                     auto requesting =
                         requestPowerAction(alive(weakDispatcher), sessionBridge, logger, action,
                                            request.body(), request.clientText(), presence);
                     const auto result = co_await std::move(requesting);
                     switch (result.kind) {
                     case PowerRequestResult::Kind::scheduled:
                         break;
                     case PowerRequestResult::Kind::invalidBody:
                         co_return failure(http::Status::bad_request, result.error);
                     case PowerRequestResult::Kind::noActiveUserSession:
                         co_return failure(http::Status::service_unavailable,
                                           SessionMessages::noActiveUserSession);
                     case PowerRequestResult::Kind::inUse:
                         co_return failure(http::Status::conflict, "In use");
                     case PowerRequestResult::Kind::full: {
                         auto refused = http::Response::genericError(
                             http::Status::too_many_requests,
                             boost::beast::http::obsolete_reason(http::Status::too_many_requests));
                         refused.headers().set(boost::beast::http::field::retry_after,
                                               std::to_string(result.retryAfter.count()));
                         co_return refused;
                     }
                     }
                     auto response = http::Response::json(http::Status::ok, StatusResponse(true));
                     response.afterSent([weakDispatcher, id = result.action.id] {
                         if (auto alive = weakDispatcher.lock())
                             alive->release(id);
                     });
                     co_return response;
                 });
    }

    app.get("/control/power/pending",
            [weakDispatcher](http::Request&) -> http::Task<http::Response> {
                auto listing = alive(weakDispatcher)->pending();
                const auto pending = co_await std::move(listing);
                std::vector<PendingPowerAction> shown;
                for (const auto& action : pending)
                    shown.push_back(action.toWire());
                co_return http::Response::json(http::Status::ok,
                                               PendingPowerResponse(true, std::move(shown)));
            });

    app.post(
        "/control/power/cancel",
        [weakDispatcher](http::Request& request) -> http::Task<http::Response> {
            const auto body = optionalRequestBody<PowerCancelRequest>(request);
            if (!body)
                co_return failure(http::Status::bad_request, "Invalid id");
            std::optional<std::int64_t> id;
            if (*body)
                id = (*body)->id;
            if (id && *id <= 0) // never given out
                co_return failure(http::Status::not_found, "Not Found");
            std::optional<std::uint64_t> which;
            if (id)
                which = static_cast<std::uint64_t>(*id);
            auto cancelling =
                alive(weakDispatcher)->cancel(which, "at the request of " + request.clientText());
            const auto cancelled = co_await std::move(cancelling);
            if (id && cancelled.empty())
                co_return failure(http::Status::not_found, "Not Found");
            co_return http::Response::json(
                http::Status::ok,
                PowerCancelResponse(true, static_cast<std::int64_t>(cancelled.size())));
        });
}

} // namespace orv
