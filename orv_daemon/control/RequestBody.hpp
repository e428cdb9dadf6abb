// The optional JSON body of a control request that changes the machine (a power action's
// delay, a keep-awake duration).
//
// No body, an empty one (white space only) and {} mean "nothing given". Anything else must be
// a JSON object of the expected shape, whatever its content type says: a body that cannot be
// read is refused (the route answers 400) rather than taken as "nothing given", because for a
// power action "nothing given" means "at once". A key the request does not know, or one given
// twice, is unreadable too (optionalJsonBody).
#pragma once

#include "control/ControlRequests.hpp"
#include "http/Request.hpp"

#include <expected>
#include <optional>
#include <system_error>

namespace orv {

// The body decoded as T; no value for no body; the decoding error for anything unreadable.
// Throws HttpError(413) for a body over the limit.
template <class T>
std::expected<std::optional<T>, std::error_code> optionalRequestBody(const http::Request& request) {
    return optionalJsonBody<T>(request.body());
}

} // namespace orv
