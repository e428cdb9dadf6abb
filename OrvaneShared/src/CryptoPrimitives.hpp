#pragma once

// Internal building blocks of the password hasher, kept apart so that tests can check them
// against published vectors (which use other iteration counts and lengths than the hasher).
// Its base64 is OrvaneShared/Base64.hpp.

#include <cstdint>
#include <span>

namespace orv::detail {

// PBKDF2 with HMAC-SHA-256 writing out.size() bytes. False when OpenSSL reports failure or
// an input is too long for its int-sized parameters.
bool pbkdf2HmacSha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out);

// Comparison whose running time depends only on the lengths: every byte pair is combined by
// exclusive or, the results by inclusive or, without stopping early.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace orv::detail
