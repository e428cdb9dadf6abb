#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::privileged {

// Strict standard base64 (RFC 4648 alphabet, "=" padding): the length is a multiple of four,
// every character is from the alphabet, padding only at the end, unused bits zero. White
// space is not accepted. The empty text decodes to no bytes.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace orv::privileged
