#include "CryptoPrimitives.hpp"

#include <climits>

#include <openssl/evp.h>

namespace orv::detail {

bool pbkdf2HmacSha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) {
    if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX ||
        iterations == 0 || iterations > INT_MAX) {
        return false;
    }
    // OpenSSL takes the password as char*; an empty password may have no storage at all.
    static const char emptyPassword = 0;
    const char* pass =
        password.empty() ? &emptyPassword : reinterpret_cast<const char*>(password.data());
    return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

} // namespace orv::detail
