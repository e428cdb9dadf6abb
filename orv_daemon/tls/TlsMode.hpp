// ORV_TLS: whether the API's port speaks TLS beside plain HTTP.
//
//   optional  TLS and plain HTTP on the one port (the default)
//   required  TLS for everything but the public routes: over plain HTTP a guarded request is
//             refused (403) and the control page redirected to HTTPS (308)
//   off       plain HTTP only; no certificate is made or advertised
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::tls {

enum class TlsMode { optional, required, off };

inline constexpr const char* modeVariable = "ORV_TLS";
inline constexpr TlsMode defaultMode = TlsMode::optional;

// "optional", "required", "off".
std::string_view modeName(TlsMode mode);
// The mode whose name is exactly `text`; no value for anything else.
std::optional<TlsMode> parseMode(std::string_view text);

struct ModeSetting {
    TlsMode mode = defaultMode;
    // The log line for an unusable value: `Warning: ORV_TLS="…" is not required, optional or
    // off; using optional`.
    std::optional<std::string> warning;
};
// ORV_TLS from the process environment; unset or empty gives the default without a line.
ModeSetting readModeSetting();

} // namespace orv::tls
