// The two middleware every Application starts with.
#pragma once

#include "http/Middleware.hpp"

namespace orv::http {

class Logger;

// Writes one line per request to the application's logger at level info:
// "{METHOD} {normalised path} -> {status}". The query string is never logged.
class RequestLogger : public Middleware {
public:
    Response respond(Request& request, Next next) override;
    // Writing the line is I/O, so only when request lines are filtered out (the daemon's
    // level) does it never block.
    bool mayBlock(const Request& request) const override;
};

// Turns every error that reaches it into an answer (see HttpError.hpp): an HttpError gives its
// status, its extra headers and the generic body with its reason; anything else gives 500 with
// the reason "Something went wrong.". The error is reported on the application's logger
// (4xx at warning, everything else at error).
class ErrorMiddleware : public Middleware {
public:
    static constexpr std::string_view internalErrorReason = "Something went wrong.";

    Response respond(Request& request, Next next) override;
    // It writes a log line for the errors it answers; the one a non-blocking route is expected
    // to raise is the body limit, known before the chain runs.
    bool mayBlock(const Request& request) const override;

    // The answer for an error; used by the server as a last resort too.
    static Response answer(const Logger& logger, std::exception_ptr error);
};

} // namespace orv::http
