#include "http/Response.hpp"

#include <boost/json/object.hpp>

namespace orv::http {

Response Response::json(Status status, const boost::json::value& body) {
    Response response(status);
    response.setBody(boost::json::serialize(body));
    return response;
}

Response Response::genericError(Status status, std::string_view reason) {
    boost::json::object body;
    body["error"] = true;
    body["reason"] = reason;
    return json(status, body);
}

void Response::afterSent(std::function<void()> action) {
    afterSent_ = std::shared_ptr<void>(nullptr, [action = std::move(action)](void*) {
        try {
            if (action)
                action();
        } catch (...) {
        }
    });
}

void Response::setBody(std::string body, std::string_view contentType) {
    body_ = std::move(body);
    headers_.set(boost::beast::http::field::content_type, contentType);
    if (contentType == jsonContentType) {
        headers_.set(boost::beast::http::field::cache_control, "no-store");
        headers_.set("X-Content-Type-Options", "nosniff");
    }
}

} // namespace orv::http
