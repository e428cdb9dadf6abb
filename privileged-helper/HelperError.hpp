// The helper's results. Errors the helper makes itself are the protocol's records
// (makeHelperError, OrvaneShared/HelperProtocol.hpp) with the helper's label as their domain;
// file-system and process-launch failures keep the system's own: the domain "posix" and the
// errno value.
#pragma once

#include <OrvaneShared/HelperProtocol.hpp>

#include <expected>
#include <string_view>

namespace orv::privileged {

// A file-system or process error: domain "posix", the errno value, and its text followed by
// the path or program it concerns.
HelperErrorRecord posixError(int errnoValue, std::string_view subject);

using HelperResult = std::expected<void, HelperErrorRecord>;

} // namespace orv::privileged
