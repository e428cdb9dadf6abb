// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), for the password file's
// hash and salt texts and the privileged helper's requests; and base64url without padding
// (orv::base64::url), for key pins and device tokens. Header-only, so that the privileged
// helper, which links nothing of the system, uses the same code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base64 {

namespace detail {

inline constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr std::array<std::int8_t, 256> decodeTable = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) {
        value = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

} // namespace detail

inline std::string encode(std::span<const std::uint8_t> bytes) {
    using detail::alphabet;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Strict inverse of encode: only the text encode makes is accepted. The length is a multiple
// of four, every character is from the alphabet, "=" appears only as one or two final padding
// characters, and the bits below the last encoded byte are zero, so every byte string has
// exactly one text. White space and line breaks are invalid (OpenSSL's own decoder skips
// them). `Bytes` is std::vector<std::uint8_t> or std::string.
template <class Bytes = std::vector<std::uint8_t>>
std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t dataChars = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint32_t sextet = 0;
            if (j < dataChars) {
                // Anything outside the alphabet, "=" included, is invalid here.
                const std::int8_t d = detail::decodeTable[static_cast<unsigned char>(text[i + j])];
                if (d < 0) {
                    return std::nullopt;
                }
                sextet = static_cast<std::uint32_t>(d);
            }
            v = (v << 6) | sextet;
        }
        if ((dataChars == 3 && (v & 0xFF) != 0) || (dataChars == 2 && (v & 0xFFFF) != 0)) {
            return std::nullopt; // unused bits set: not the text encode makes
        }
        using Byte = typename Bytes::value_type;
        out.push_back(static_cast<Byte>(v >> 16));
        if (dataChars >= 3) {
            out.push_back(static_cast<Byte>((v >> 8) & 0xFF));
        }
        if (dataChars == 4) {
            out.push_back(static_cast<Byte>(v & 0xFF));
        }
    }
    return out;
}

// base64url (RFC 4648 section 5: "-" and "_" for "+" and "/"), without padding.
namespace url {

inline constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The six bits `c` stands for; -1 when it is not in the alphabet.
inline constexpr int value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

// The unused low bits of the last character are zero.
inline std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 5) / 6);
    std::uint32_t bits = 0;
    int count = 0;
    for (const std::uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    if (count > 0) {
        out += alphabet[(bits << (6 - count)) & 63];
    }
    return out;
}

} // namespace url

} // namespace orv::base64
