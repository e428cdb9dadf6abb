#include "OrvaneShared/KeyPin.hpp"

#include "CryptoPrimitives.hpp"
#include "OrvaneShared/Base64.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace orv {

KeyPin KeyPin::ofSubjectPublicKeyInfo(std::span<const std::uint8_t> der) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return KeyPin(digest);
}

std::optional<KeyPin> KeyPin::parse(std::string_view text) {
    if (text.size() != textLength) {
        return std::nullopt;
    }
    // 43 characters carry 258 bits: 32 bytes and two bits that must be zero.
    std::array<std::uint8_t, 32> digest{};
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t out = 0;
    for (const char c : text) {
        const int value = base64::url::value(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            digest[out++] = static_cast<std::uint8_t>((bits >> count) & 0xFF);
        }
    }
    if ((bits & ((1U << count) - 1)) != 0) {
        return std::nullopt;
    }
    return KeyPin(digest);
}

std::string KeyPin::text() const {
    return base64::url::encode(digest_);
}

std::string KeyPin::shortCode() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0 && i % 2 == 0) {
            out += '-';
        }
        out += hex[digest_[i] >> 4];
        out += hex[digest_[i] & 15];
    }
    return out;
}

bool KeyPin::operator==(const KeyPin& other) const {
    return detail::constantTimeEqual(digest_, other.digest_);
}

} // namespace orv
