#include "control/MessageRoutes.hpp"

#include "control/ObjectKeys.hpp"
#include "control/PowerNotices.hpp"
#include "control/ScreenMessages.hpp"
#include "control/SessionBridge.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <expected>
#include <stdexcept>
#include <string>

namespace orv {

namespace {

constexpr std::string_view notObject =
    "Invalid body: expected a JSON object with \"message\" and optionally \"title\"";
// A key named in an answer is cut to this many bytes (at a character's start).
constexpr std::size_t longestKeyShown = 40;

http::Response failure(http::Status status, std::string_view text) {
    return http::Response::json(status, ErrorResponse(false, std::string(text)));
}

std::string shownKey(std::string key) {
    if (key.size() <= longestKeyShown)
        return key;
    std::size_t end = longestKeyShown;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80)
        --end;
    return key.substr(0, end) + "…";
}

// The request, or the text of the 400 answer.
std::expected<ScreenMessageRequest, std::string> readRequest(const std::string& body) {
    const auto keys = objectKeys(body);
    if (!keys)
        return std::unexpected(std::string(notObject));
    for (auto key = keys->begin(); key != keys->end(); ++key) {
        if (*key != "title" && *key != "message")
            return std::unexpected("Invalid body: unknown key \"" + shownKey(*key) + "\"");
        if (std::find(std::next(key), keys->end(), *key) != keys->end())
            return std::unexpected("Invalid body: \"" + *key + "\" given twice");
    }
    const auto json = boost::json::parse(body);
    const auto& object = json.as_object();
    const auto* message = object.if_contains("message");
    if (message == nullptr || message->is_null())
        return std::unexpected(std::string("Missing message"));
    if (!message->is_string())
        return std::unexpected(std::string("Invalid message: not text"));
    const auto* title = object.if_contains("title");
    if (title != nullptr && !title->is_null() && !title->is_string())
        return std::unexpected(std::string("Invalid title: not text"));
    auto request = ScreenMessageRequest::fromJSON(json);
    if (!request) // the checks above leave nothing else to fail
        return std::unexpected(std::string(notObject));
    if (auto problem = request->problem())
        return std::unexpected(std::move(*problem));
    return std::move(*request);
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
            logger->log("Message to the screen requested from " + client);
            auto read = readRequest(request.body());
            if (!read)
                co_return failure(http::Status::bad_request, read.error());
            if (!sessionBridge->consoleUserID()) {
                logger->log("Message rejected: no active user session");
                co_return failure(http::Status::service_unavailable,
                                  SessionMessages::noActiveUserSession);
            }
            const auto service = weakMessages.lock();
            if (!service)
                throw std::logic_error("message route used after the daemon's services stopped");
            std::string title =
                read->title.value_or("Message from " + PowerNotices::requesterAddress(client));
            auto showing = service->show(std::move(title), std::move(read->message));
            switch (co_await std::move(showing)) {
            case ScreenMessages::Outcome::shown:
                logger->log("Message shown for client " + client);
                co_return http::Response::json(http::Status::ok, StatusResponse(true));
            case ScreenMessages::Outcome::busy: {
                logger->log("Message refused for client " + client + ": too many messages waiting");
                auto refused = http::Response::genericError(
                    http::Status::too_many_requests,
                    boost::beast::http::obsolete_reason(http::Status::too_many_requests));
                refused.headers().set(boost::beast::http::field::retry_after, "1");
                co_return refused;
            }
            case ScreenMessages::Outcome::noNotificationServer:
                logger->log("Message could not be shown for client " + client +
                            ": no notification server");
                co_return failure(http::Status::service_unavailable,
                                  "No notification server at the screen");
            case ScreenMessages::Outcome::failed:
                break;
            }
            logger->log("Message could not be shown for client " + client +
                        ": orv-helper notify failed");
            co_return failure(http::Status::internal_server_error, "Message could not be shown");
        });
}

} // namespace orv
