#include "http/HttpError.hpp"

namespace orv::http {
namespace {

std::string standardReason(Status status) {
    const auto phrase = boost::beast::http::obsolete_reason(status);
    return phrase.empty() ? std::string("Unknown Status") : std::string(phrase);
}

} // namespace

HttpError::HttpError(Status status, std::optional<std::string> reason, Headers headers)
    : std::runtime_error(reason ? *reason : standardReason(status)), status_(status),
      reason_(reason ? std::move(*reason) : standardReason(status)), headers_(std::move(headers)) {}

} // namespace orv::http
