// The one error type of the HTTP layer.
//
// Errors travel through the middleware chain as C++ exceptions. A middleware or handler that
// wants a specific error status throws `HttpError`; the framework's error handler (second in the
// chain) turns it into the generic error body
//     {"error": true, "reason": "<reason>"}
// with the error's status and extra headers. Its reason is the status's standard phrase
// ("Payload Too Large") unless the thrower gives its own. Any other exception becomes
// 500 with reason "Something went wrong.".
//
// Handlers of this daemon normally answer their own failures with an explicit `Response`;
// `HttpError` is for the HTTP layer itself (the body-size limit, no matching route).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace orv::http {

using Status = boost::beast::http::status;
using Headers = boost::beast::http::fields;

class HttpError : public std::runtime_error {
public:
    explicit HttpError(Status status, std::optional<std::string> reason = std::nullopt,
                       Headers headers = {});

    Status status() const { return status_; }
    // The given reason, else the status's standard reason phrase.
    const std::string& reason() const { return reason_; }
    const Headers& headers() const { return headers_; }

private:
    Status status_;
    std::string reason_;
    Headers headers_;
};

// Thrown by the router when no route matches the request's method and path. It is a 404
// `HttpError`, so without any other middleware it becomes the generic body "Not Found";
// a middleware that wants its own not-found answer catches this type.
class RouteNotFound : public HttpError {
public:
    RouteNotFound() : HttpError(Status::not_found) {}
};

} // namespace orv::http
