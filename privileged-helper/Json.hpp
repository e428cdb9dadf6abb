// A small, strict JSON reader and writer for the helper's one-line requests and replies. The
// helper links nothing but the C++ standard library, so it carries its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::privileged::json {

struct Value;
using Array = std::vector<Value>;
// Keys are unique: a document that repeats a key is rejected.
using Object = std::map<std::string, Value, std::less<>>;

struct Null {};
// Numbers keep their text; the helper only needs to know that a value is a number.
struct Number {
    std::string text;
};

struct Value {
    std::variant<Null, bool, Number, std::string, Array, Object> data;

    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Object* object() const { return std::get_if<Object>(&data); }
};

// Parses one JSON text (RFC 8259): strings must be valid UTF-8, no trailing commas, no
// leading zeros, nesting at most `maximumDepth` levels. The error is a short English reason.
std::expected<Value, std::string> parse(std::string_view text, int maximumDepth = 32);

// The text as a JSON string literal, quotes included. Bytes that are not valid UTF-8 are
// written as U+FFFD, so the result is always valid JSON.
std::string quote(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);

} // namespace orv::privileged::json
