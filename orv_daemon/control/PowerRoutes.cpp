#include "control/PowerRoutes.hpp"

#include "control/DelayedPowerDispatcher.hpp"
#include "control/RequestBody.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <boost/json/parse.hpp>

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

// Which part of an unreadable power request body is wrong: a `force` that is no boolean when
// the rest reads well, else the timeout (or the body as a whole: not JSON, a key the route
// does not know, a key twice).
std::string_view unreadableBodyText(const http::Request& request, std::error_code error) {
    if (error != JSONError::typeMismatch)
        return "Invalid timeout";
    boost::system::error_code parseError;
    auto json = boost::json::parse(request.body(), parseError);
    if (!parseError && json.is_object()) {
        auto& object = json.as_object();
        const auto* force = object.if_contains("force");
        if (force != nullptr && !force->is_bool() && !force->is_null()) {
            object.erase("force");
            if (PowerTimeoutRequest::fromJSON(json))
                return "Invalid force";
        }
    }
    return "Invalid timeout";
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
        app.post(path,
                 [weakDispatcher, sessionBridge, logger,
                  action](http::Request& request) -> http::Task<http::Response> {
                     const std::string name(action.rawValue());
                     const std::string client = request.clientText();
                     const auto body = optionalRequestBody<PowerTimeoutRequest>(request);
                     const bool force = body && PowerTimeoutRequest::resolvedForce(*body);
                     logger->log("Power action " + name + " requested from " + client +
                                 (force ? " (force: no wait for inhibitors)" : ""));
                     if (!body)
                         co_return failure(http::Status::bad_request,
                                           unreadableBodyText(request, body.error()));
                     const std::int64_t delay = DelayedPowerDispatcher::boundedDelay(
                         PowerTimeoutRequest::resolvedTimeout(*body));
                     if (action == PowerAction::lock && !sessionBridge->consoleUserID()) {
                         logger->log("Power action lock rejected: no active user session");
                         co_return failure(http::Status::service_unavailable,
                                           SessionMessages::noActiveUserSession);
                     }
                     const auto dispatcher = alive(weakDispatcher);
                     auto scheduling = dispatcher->schedule(action, delay, client, force);
                     const auto scheduled = co_await std::move(scheduling);
                     if (!scheduled) {
                         auto refused = http::Response::genericError(
                             http::Status::too_many_requests,
                             boost::beast::http::obsolete_reason(http::Status::too_many_requests));
                         refused.headers().set(
                             boost::beast::http::field::retry_after,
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
