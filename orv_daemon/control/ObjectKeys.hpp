// The keys of a JSON request body that is an object, as they were written: in order and with
// repeats, which a parsed value no longer shows (a repeated key keeps only its last value
// there).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// The top-level keys of `body`; none when it is not well-formed JSON or not an object.
std::optional<std::vector<std::string>> objectKeys(std::string_view body);

} // namespace orv
