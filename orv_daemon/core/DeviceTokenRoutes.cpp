#include "core/DeviceTokenRoutes.hpp"

#include "core/ApplicationAuth.hpp"
#include "core/DeviceTokens.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/DeviceTokenRecords.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <stdexcept>

namespace orv {

namespace {

http::Response failure(http::Status status, std::string_view text) {
    return http::Response::json(status, ErrorResponse(false, std::string(text)));
}

// The name of {"name": "..."}; none for any other body (another key, a key given twice).
std::optional<std::string> deviceName(const std::string& body) {
    auto request = APIJSON::decoder().decodeRequest<DeviceTokenRequest>(body);
    if (!request || !DeviceTokenRecords::isValidName(request->name))
        return std::nullopt;
    return std::move(request->name);
}

} // namespace

void registerDeviceTokenRoutes(http::Application& app, std::shared_ptr<DeviceTokens> tokens,
                               std::shared_ptr<const ApiAuthConfigStore> store,
                               std::shared_ptr<FileLogger> logger) {
    const std::weak_ptr<DeviceTokens> weakTokens = tokens;
    app.post(std::string(ControlAuthMiddleware::tokenIssuingPath),
             [weakTokens, store, logger](http::Request& request) -> http::Task<http::Response> {
                 const auto name = deviceName(request.body());
                 if (!name)
                     co_return failure(http::Status::bad_request, "Invalid name");
                 if (!store->isProtectionActive())
                     co_return failure(http::Status::conflict, "No password is set");
                 const auto tokens = weakTokens.lock();
                 if (!tokens)
                     throw std::logic_error("token route used after the daemon's services stopped");
                 auto issuing = tokens->issue(*name);
                 const auto issued = co_await std::move(issuing);
                 if (!issued) {
                     if (issued.error() == DeviceTokens::IssueFailure::tooMany)
                         co_return failure(http::Status::conflict,
                                           "Too many paired devices; revoke one first");
                     co_return failure(http::Status::internal_server_error,
                                       "The token could not be recorded");
                 }
                 logger->log("Paired device '" + issued->name + "' from " + request.clientText());
                 auto response = http::Response::json(
                     http::Status::ok, boost::json::object{{"status", true},
                                                           {"name", issued->name},
                                                           {"token", issued->token}});
                 response.headers().set(boost::beast::http::field::cache_control, "no-store");
                 co_return response;
             });
}

} // namespace orv
