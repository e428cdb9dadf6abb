// ORV_PORT, the daemon's TCP port, as every program of the system reads it: decimal digits
// with an optional sign, 0 to 65535 ("-0" is 0). Header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv {

inline std::optional<std::uint16_t> parsePortSetting(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Leading zeros keep the value small; anything past 65535 is refused at once, which
        // also keeps the sum from overflowing on long texts.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace orv
