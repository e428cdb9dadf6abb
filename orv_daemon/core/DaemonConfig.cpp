#include "DaemonConfig.hpp"

#include <cstdlib>

namespace orv::DaemonConfig {

std::optional<std::uint16_t> parsePort(std::string_view text) {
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
        // Leading zeros keep the value small, so a long run of them is still
        // accepted; anything that passes 65535 is rejected at once, which also
        // keeps the accumulator from overflowing on very long texts.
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

bool parseDryRun(std::string_view text) {
    return text == "1";
}

std::uint16_t resolvePort(std::uint16_t fallback) {
    const char* value = std::getenv(portVariable);
    if (value == nullptr) {
        return fallback;
    }
    return parsePort(value).value_or(fallback);
}

bool isDryRunEnabled() {
    const char* value = std::getenv(dryRunVariable);
    return value != nullptr && parseDryRun(value);
}

} // namespace orv::DaemonConfig
