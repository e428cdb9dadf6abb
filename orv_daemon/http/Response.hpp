// An HTTP answer: status, headers and a body (JSON for every answer of this daemon).
//
//     return Response::json(Status::ok, StatusResponse(true));      // any type with toJSON()
//     return Response::json(Status::not_found, boost::json::object{{"error", true}});
//
// `Content-Type` is set by `json`/`setBody`; `Content-Length`, `Connection` and `Date` are
// written by the server when the answer is sent (a HEAD request gets the same headers and no
// body). A JSON answer (every answer but the control page's files) also carries
// `Cache-Control: no-store` and `X-Content-Type-Options: nosniff`, written by the server beside
// its content type: it tells the machine's state of the moment, or a refusal, and is nothing
// for a cache to keep or a browser to guess at. Other headers go into `headers()`, which exists
// only once something is put there: an answer passes through every middleware on its way out,
// so it is kept cheap to move.
//
// Work that must not begin before the client has its answer (a power action asked to run at
// once) is handed to `afterSent`:
//
//     Response response = Response::json(Status::ok, StatusResponse(true));
//     response.afterSent([dispatcher] { dispatcher->schedule(...); });
//     return response;
#pragma once

#include "http/HttpError.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv::http {

inline constexpr std::string_view jsonContentType = "application/json; charset=utf-8";

template <class T>
concept JsonEncodable = requires(const T& value) {
    {value.toJSON()};
};

class Response {
public:
    explicit Response(Status status = Status::ok) : status_(status) {}
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;
    Response(const Response& other);
    Response& operator=(const Response& other);
    ~Response() = default;

    // A JSON answer with the content type "application/json; charset=utf-8".
    static Response json(Status status, const boost::json::value& body);

    // A JSON answer made from a record's `toJSON()` (the wire types of OrvaneShared).
    template <JsonEncodable T> static Response json(Status status, const T& record) {
        return json(status, boost::json::value(record.toJSON()));
    }

    // The generic error body {"error": true, "reason": reason} of the framework.
    static Response genericError(Status status, std::string_view reason);

    Status status() const { return status_; }
    void setStatus(Status status) { status_ = status; }
    unsigned statusCode() const { return static_cast<unsigned>(status_); }

    // The headers besides the four above (made on first use; empty until then).
    Headers& headers();
    const Headers& headers() const;
    // The body's content type as setBody set it; empty when none was.
    std::string_view contentType() const {
        return jsonType_ ? jsonContentType : std::string_view(contentType_);
    }

    const std::string& body() const { return body_; }
    // Moves the body out (the server does this to send it without a copy).
    std::string releaseBody() { return std::move(body_); }
    // The JSON content type brings the two headers of a JSON answer (above) when it is sent.
    void setBody(std::string body, std::string_view contentType = jsonContentType);

    // Runs `action` once, after the server has written this answer to the connection; or, if
    // it never is (the connection is gone, the server stops, a middleware replaced the
    // answer), when the answer is dropped. It runs on a server thread and must be quick; an
    // exception it throws is dropped. A later call replaces an earlier action.
    void afterSent(std::function<void()> action);
    // For the server: the pending action, which runs when the last copy of the returned handle
    // is destroyed. The answer no longer holds it.
    std::shared_ptr<void> takeAfterSent() { return std::move(afterSent_); }

private:
    Status status_;
    bool jsonType_ = false;   // the content type is jsonContentType
    std::string contentType_; // another one
    std::unique_ptr<Headers> headers_;
    std::string body_;
    std::shared_ptr<void> afterSent_;
};

} // namespace orv::http
