#include "http/Response.hpp"

#include <boost/json/object.hpp>

namespace orv::http {

Response::Response(const Response& other)
    : status_(other.status_), jsonType_(other.jsonType_), contentType_(other.contentType_),
      headers_(other.headers_ ? std::make_unique<Headers>(*other.headers_) : nullptr),
      body_(other.body_), afterSent_(other.afterSent_) {}

Response& Response::operator=(const Response& other) {
    if (this != &other)
        *this = Response(other);
    return *this;
}

Headers& Response::headers() {
    if (!headers_)
        headers_ = std::make_unique<Headers>();
    return *headers_;
}

const Headers& Response::headers() const {
    static const Headers none;
    return headers_ ? *headers_ : none;
}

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
    jsonType_ = contentType == jsonContentType;
    if (jsonType_)
        contentType_.clear();
    else
        contentType_.assign(contentType);
}

} // namespace orv::http
