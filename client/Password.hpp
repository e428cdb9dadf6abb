// The API password of orvane: from the environment variable ORVANE_PASSWORD or from a file
// (--password-file), never from an argument, which every user of the machine could read.
#pragma once

#include "ServerCache.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orv::client {

// The password in a file's text: its first line without the line ending. Fails when that line is
// empty or holds a control character (it travels in an HTTP header).
std::expected<std::string, std::string> passwordFromText(std::string_view text);

// The password from `file` when given ("-" is standard input), else from ORVANE_PASSWORD (no
// value when unset or empty). Fails with the reason when the file cannot be read or the
// password is unusable.
std::expected<std::optional<std::string>, std::string>
loadPassword(const std::optional<std::string>& file, const EnvironmentLookup& environment);

} // namespace orv::client
