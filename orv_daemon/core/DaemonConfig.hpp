#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::DaemonConfig {

// Environment variables owned by the daemon's start-up.
inline constexpr const char* portVariable = "ORV_PORT";
inline constexpr const char* dryRunVariable = "ORV_DRY_RUN";

// The whole text must be an optional sign and one or more ASCII digits with a
// value in 0..65535; a minus sign is accepted only for zero ("-0", "-000").
// Anything else (spaces, empty text, other characters, out of range) gives no
// value so that the caller falls back to its default.
std::optional<std::uint16_t> parsePort(std::string_view text);

// Dry-run is on only for the exact one-character text "1".
bool parseDryRun(std::string_view text);

// ORV_PORT from the process environment, else `fallback`. Unusable values fall
// back silently.
std::uint16_t resolvePort(std::uint16_t fallback);

// ORV_DRY_RUN from the process environment, read afresh on every call so that a
// value loaded from a .env file after start counts.
bool isDryRunEnabled();

} // namespace orv::DaemonConfig
