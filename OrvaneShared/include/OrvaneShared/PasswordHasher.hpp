#pragma once

// Salted PBKDF2-HMAC-SHA-256 hashing of the API password. The password itself is never
// stored: the password file keeps base64 texts of the derived key and of the salt.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace orv {

enum class PasswordHasherError {
    invalidSaltLength = 1, // the salt to be used is not exactly saltLength bytes
    derivationFailed,      // the key derivation (or the secure random source) failed
};

const std::error_category& passwordHasherCategory() noexcept;
std::error_code make_error_code(PasswordHasherError e) noexcept;

namespace PasswordHasher {

inline constexpr std::uint32_t iterations = 100000;
inline constexpr std::int64_t saltLength = 16;
inline constexpr std::int64_t hashLength = 32;
// Shortest accepted password in user-perceived characters; enforced by the password
// store, not here.
inline constexpr std::int64_t minimumLength = 4;

struct HashResult {
    std::string hash; // base64 of the 32-byte derived key (44 characters)
    std::string salt; // base64 of the 16-byte salt (24 characters)
};

// Derives the key from the UTF-8 bytes of `password` (no normalisation). Without a salt a
// fresh one comes from the system's secure random generator; if that generator fails, the
// call fails with derivationFailed rather than falling back to a weaker salt.
std::expected<HashResult, std::error_code>
hash(std::string_view password, std::optional<std::span<const std::uint8_t>> salt = std::nullopt);

// True exactly when `password` derives the stored hash with the stored salt. Malformed
// texts, wrong decoded lengths and derivation failures all give false.
bool verify(std::string_view password, std::string_view hash, std::string_view salt);

} // namespace PasswordHasher
} // namespace orv

template <> struct std::is_error_code_enum<orv::PasswordHasherError> : std::true_type {};
