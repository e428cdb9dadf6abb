#include "OrvaneShared/PasswordHasher.hpp"

#include "OrvaneShared/Base64.hpp"
#include "OrvaneShared/ErrorCategory.hpp"

#include "CryptoPrimitives.hpp"

#include <array>

#include <openssl/rand.h>

namespace orv {

namespace {

struct PasswordHasherErrorTable {
    using Enum = PasswordHasherError;
    static constexpr const char* name = "orv.PasswordHasherError";
    static constexpr const char* unknown = "Unknown password hasher error";
    static constexpr ErrorMessage<PasswordHasherError> messages[] = {
        {PasswordHasherError::invalidSaltLength, "The salt is not 16 bytes long"},
        {PasswordHasherError::derivationFailed, "The password key derivation failed"},
    };
};

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

const std::error_category& passwordHasherCategory() noexcept {
    return errorCategory<PasswordHasherErrorTable>();
}

std::error_code make_error_code(PasswordHasherError e) noexcept {
    return tableErrorCode<PasswordHasherErrorTable>(e);
}

namespace PasswordHasher {

std::expected<HashResult, std::error_code> hash(std::string_view password,
                                                std::optional<std::span<const std::uint8_t>> salt) {
    std::array<std::uint8_t, saltLength> freshSalt{};
    std::span<const std::uint8_t> saltBytes;
    if (salt) {
        saltBytes = *salt;
    } else {
        // A failing generator must never leave us with a predictable (zero) salt.
        if (RAND_bytes(freshSalt.data(), static_cast<int>(freshSalt.size())) != 1) {
            return std::unexpected(make_error_code(PasswordHasherError::derivationFailed));
        }
        saltBytes = freshSalt;
    }
    if (saltBytes.size() != static_cast<std::size_t>(saltLength)) {
        return std::unexpected(make_error_code(PasswordHasherError::invalidSaltLength));
    }

    std::array<std::uint8_t, hashLength> derived{};
    if (!detail::pbkdf2HmacSha256(bytesOf(password), saltBytes, iterations, derived)) {
        return std::unexpected(make_error_code(PasswordHasherError::derivationFailed));
    }
    return HashResult{base64::encode(derived), base64::encode(saltBytes)};
}

bool verify(std::string_view password, std::string_view hash, std::string_view salt) {
    const auto storedHash = base64::decode(hash);
    if (!storedHash) {
        return false;
    }
    const auto storedSalt = base64::decode(salt);
    if (!storedSalt) {
        return false;
    }
    if (storedHash->size() != static_cast<std::size_t>(hashLength) ||
        storedSalt->size() != static_cast<std::size_t>(saltLength)) {
        return false;
    }
    std::array<std::uint8_t, hashLength> derived{};
    if (!detail::pbkdf2HmacSha256(bytesOf(password), *storedSalt, iterations, derived)) {
        return false;
    }
    return detail::constantTimeEqual(derived, *storedHash);
}

} // namespace PasswordHasher
} // namespace orv
