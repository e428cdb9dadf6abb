#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::helper {

// A number written with decimal digits only (no sign, no blanks), at most `maximum`.
inline std::optional<std::uint64_t> parseDecimalDigits(std::string_view text,
                                                       std::uint64_t maximum) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (maximum - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace orv::helper
