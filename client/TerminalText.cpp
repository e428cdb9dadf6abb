#include "TerminalText.hpp"

#include <OrvaneShared/Utf8.hpp>

#include <cstdint>

namespace orv::client {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The code point of a well-formed sequence of `length` bytes at the start of `text`.
std::uint32_t codePoint(std::string_view text, std::size_t length) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
    };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
}

// Characters a terminal would act on rather than show.
bool isControl(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool isBidiControl(std::uint32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 15];
}

void appendUnicodeEscape(std::string& out, std::uint32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hexDigits[(c >> shift) & 15];
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8::sequenceLength(text);
        if (length == 0) {
            appendHexByte(out, static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const std::uint32_t c = codePoint(text, length);
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x80 && isControl(c))
            appendHexByte(out, static_cast<unsigned char>(c));
        else if (isControl(c) || isBidiControl(c))
            appendUnicodeEscape(out, c);
        else
            out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string printableJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    while (!json.empty()) {
        const std::size_t length = utf8::sequenceLength(json);
        if (length == 0) {
            out += "\\ufffd";
            json.remove_prefix(1);
            continue;
        }
        const std::uint32_t c = codePoint(json, length);
        // The encoder escapes C0 controls itself; in JSON they cannot stand raw anyway.
        if ((c >= 0x7F && isControl(c)) || isBidiControl(c))
            appendUnicodeEscape(out, c);
        else
            out.append(json.substr(0, length));
        json.remove_prefix(length);
    }
    return out;
}

} // namespace orv::client
