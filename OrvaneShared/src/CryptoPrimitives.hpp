#pragma once

// Internal building blocks of the password hasher, kept apart so that tests can check them
// against published vectors (which use other iteration counts and lengths than the hasher).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::detail {

// PBKDF2 with HMAC-SHA-256 writing out.size() bytes. False when OpenSSL reports failure or
// an input is too long for its int-sized parameters.
bool pbkdf2HmacSha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict inverse of base64Encode: the length must be a multiple of four, every character
// must come from the alphabet, and "=" may only appear as one or two final padding
// characters. White space and line breaks are invalid (OpenSSL's own decoder skips them).
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

// Comparison whose running time depends only on the lengths: every byte pair is combined by
// exclusive or, the results by inclusive or, without stopping early.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace orv::detail
