#include "tls/TlsMode.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace orv::tls {

namespace {

constexpr std::array<std::pair<TlsMode, std::string_view>, 3> modeNames{{
    {TlsMode::optional, "optional"},
    {TlsMode::required, "required"},
    {TlsMode::off, "off"},
}};

// The value as it goes into a log line: quoted, at most 64 characters, bytes that would break
// the line written as '?'.
std::string quoted(std::string_view value) {
    constexpr std::size_t shown = 64;
    std::string text = "\"";
    for (const char c : value.substr(0, shown))
        text += (c >= 0x20 && c != 0x7f && c != '"') ? c : '?';
    text += value.size() > shown ? "\"…" : "\"";
    return text;
}

} // namespace

std::string_view modeName(TlsMode mode) {
    for (const auto& [value, name] : modeNames)
        if (value == mode)
            return name;
    return "optional";
}

std::optional<TlsMode> parseMode(std::string_view text) {
    for (const auto& [value, name] : modeNames)
        if (name == text)
            return value;
    return std::nullopt;
}

ModeSetting readModeSetting() {
    const char* value = std::getenv(modeVariable);
    if (value == nullptr || *value == '\0')
        return {};
    if (const auto mode = parseMode(value))
        return {*mode, std::nullopt};
    return {defaultMode, "Warning: " + std::string(modeVariable) + "=" + quoted(value) +
                             " is not required, optional or off; using " +
                             std::string(modeName(defaultMode))};
}

} // namespace orv::tls
