// The two middleware every Application starts with.
#pragma once

#include "http/Middleware.hpp"

namespace orv::http {

class Logger;

// Writes one line per request to the application's logger at level info:
// "{METHOD} {normalised path} -> {status}". The query string is never logged.
class RequestLogger : public Middleware {
public:
    Task<Response> respond(Request& request, Next next) override;
    // With info lines off (the daemon keeps its framework log at warning) it has nothing to do.
    bool passesOn(const Request& request) const override;
};

// Turns every error that reaches it into an answer (see HttpError.hpp): an HttpError gives its
// status, its extra headers and the generic body with its reason; anything else gives 500 with
// the reason "Something went wrong.". The error is reported on the application's logger
// (4xx at warning, everything else at error).
class ErrorMiddleware : public Middleware {
public:
    static constexpr std::string_view internalErrorReason = "Something went wrong.";

    Task<Response> respond(Request& request, Next next) override;
    // It stands just after the request logger so that the logged status is the answer's. When
    // the logger has nothing to do, the error reaches the application, which answers it the
    // same way (with `answer`) without a coroutine of this one on every request.
    bool passesOn(const Request& request) const override;

    // The answer for an error; used by the server as a last resort too.
    static Response answer(const Logger& logger, std::exception_ptr error);
};

} // namespace orv::http
