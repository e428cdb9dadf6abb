#include "http/FrameworkMiddleware.hpp"

#include "http/Application.hpp"
#include "http/Logger.hpp"

namespace orv::http {

Task<Response> RequestLogger::respond(Request& request, Next next) {
    auto response = co_await next(request);
    const auto& logger = request.logger();
    if (logger.isEnabled(LogLevel::info)) {
        std::string line(request.methodString());
        line += ' ';
        line += request.path();
        line += " -> ";
        line += std::to_string(response.statusCode());
        logger.info(line);
    }
    co_return response;
}

bool RequestLogger::passesOn(const Request& request) const {
    return !request.logger().isEnabled(LogLevel::info);
}

Task<Response> ErrorMiddleware::respond(Request& request, Next next) {
    std::exception_ptr error;
    try {
        co_return co_await next(request);
    } catch (...) {
        error = std::current_exception();
    }
    co_return answer(request.logger(), error);
}

bool ErrorMiddleware::passesOn(const Request& request) const {
    return !request.logger().isEnabled(LogLevel::info);
}

Response ErrorMiddleware::answer(const Logger& logger, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& httpError) {
        const auto code = static_cast<unsigned>(httpError.status());
        logger.log(code < 500 ? LogLevel::warning : LogLevel::error,
                   std::to_string(code) + " " + httpError.reason());
        auto response = Response::genericError(httpError.status(), httpError.reason());
        for (const auto& field : httpError.headers()) {
            if (field.name() == boost::beast::http::field::content_type ||
                field.name() == boost::beast::http::field::content_length)
                continue;
            response.headers().insert(field.name_string(), field.value());
        }
        return response;
    } catch (const std::exception& other) {
        logger.error(std::string("Unhandled error: ") + other.what());
    } catch (...) {
        logger.error("Unhandled error of unknown type");
    }
    return Response::genericError(Status::internal_server_error, internalErrorReason);
}

} // namespace orv::http
