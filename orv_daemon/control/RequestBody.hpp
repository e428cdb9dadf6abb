// The optional JSON body of a control request that changes the machine (a power action's
// delay, a keep-awake duration, the action to cancel).
//
// No body, an empty one (white space only) and {} mean "nothing given". Anything else must be
// a JSON object of the expected shape, whatever its content type says: a body that cannot be
// read is refused (the route answers 400) rather than taken as "nothing given", because for a
// power action "nothing given" means "at once". For the same reason a key the route does not
// know ("Timeout", "delay") and a key given twice are refused too, not ignored. The keys each
// body may hold are its record's `bodyKeys` (OrvaneShared/APIModels.hpp): adding a key to a
// route's body is adding it there.
#pragma once

#include "http/Request.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <expected>
#include <optional>
#include <system_error>

namespace orv {

// The body decoded as T; no value for no body; the decoding error for anything unreadable.
// Throws HttpError(413) for a body over the limit.
template <class T>
std::expected<std::optional<T>, std::error_code> optionalRequestBody(const http::Request& request) {
    const std::string& body = request.body();
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        return std::optional<T>();
    auto decoded = APIJSON::decoder().decodeRequest<T>(body);
    if (!decoded)
        return std::unexpected(decoded.error());
    return std::optional<T>(std::move(*decoded));
}

} // namespace orv
