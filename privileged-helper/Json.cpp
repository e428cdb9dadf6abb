/*
 * Checks, decodes and writes JSON text. A Parser holds the text and a forward-only cursor `pos_`.
 * `document()` starts a recursive descent in which `parseValue` picks the object, array, string,
 * number or literal reader from the next character. Each reader moves `pos_` past what it
 * consumed, or returns an error that ends with the offset where it stopped. `utf8SequenceLength`
 * serves `parseString`, `isValidUtf8` and `quote`, so reading and writing accept exactly the same
 * UTF-8 byte sequences.
 */
#include "Json.hpp"

#include <cstdio>

namespace orv::privileged::json {

namespace {

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t i) {
    // Reads bytes as unsigned so that the comparisons against 0x80 to 0xF4 work even where `char`
    // is signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // The caller must guarantee i < bytes.size(); only the continuation bytes are bounds-checked
    // below.
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    // `low` and `high` limit only the second byte; the third and fourth bytes must always be 0x80
    // to 0xBF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Lead bytes 0xC0 and 0xC1 fall outside every range and give 0, because they could only encode
    // an overlong form of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            // For example, E0 9F BF is rejected because 0x9F is below 0xA0.
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    // This bounds check runs before any continuation byte is read, so a sequence cut off by the
    // end of the input gives 0 instead of reading past it.
    if (i + length > bytes.size()) {
        return 0;
    }
    // For example, ED A0 80 fails here because A0 > 9F.
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Used once per document. `text_` is only a view, so the parsed buffer must outlive the parser;
// `parse()` keeps both inside one call.
class Parser {
public:
    Parser(std::string_view text, int maximumDepth) : text_(text), maximumDepth_(maximumDepth) {}

    // Whitespace is allowed on both sides of the value. Empty input fails with "unexpected end of
    // input at offset 0", and "1 2" fails with the trailing-text error at offset 2.
    std::expected<Value, std::string> document() {
        skipSpace();
        auto value = parseValue(0);
        if (!value) {
            return value;
        }
        skipSpace();
        if (pos_ != text_.size()) {
            return fail("unexpected text after the JSON value");
        }
        return value;
    }

private:
    // For example, "{\"a\" 1}" yields "expected ':' at offset 5".
    std::unexpected<std::string> fail(std::string_view reason) const {
        return std::unexpected(std::string(reason) + " at offset " + std::to_string(pos_));
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    // Unchecked; every caller tests `atEnd()` first or already knows a character is there.
    char peek() const { return text_[pos_]; }

    // Only the four JSON whitespace characters are skipped; form feed or vertical tab makes the
    // next reader fail.
    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }

    // `substr` clamps at the end of the text, so a short tail compares unequal. Nothing checks
    // what follows the word: in "truex" the "true" is consumed and the caller then reports the
    // leftover 'x'.
    bool consumeWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // `depth` counts the containers already open. With maximumDepth 1, "[1]" parses but "[[1]]"
    // fails at offset 1; with 0, only scalars are accepted.
    std::expected<Value, std::string> parseValue(int depth) {
        if (atEnd()) {
            return fail("unexpected end of input");
        }
        const char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= maximumDepth_) {
                return fail("nesting too deep");
            }
            return c == '{' ? parseObject(depth + 1) : parseArray(depth + 1);
        }
        if (c == '"') {
            auto s = parseString();
            if (!s) {
                return std::unexpected(s.error());
            }
            return Value{std::move(*s)};
        }
        // The literals are tried before the number test, and any other first character, such as
        // '+' or '.', falls through to "unexpected character".
        if (consumeWord("true")) {
            return Value{true};
        }
        if (consumeWord("false")) {
            return Value{false};
        }
        if (consumeWord("null")) {
            return Value{Null{}};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return parseNumber();
        }
        return fail("unexpected character");
    }

    // `depth` is already this object's own level, so member values get it unchanged and their own
    // containers apply the limit.
    std::expected<Value, std::string> parseObject(int depth) {
        ++pos_; // '{'
        Object object;
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++pos_;
            return Value{std::move(object)};
        }
        for (;;) {
            skipSpace();
            // A trailing comma, as in {"a":1,}, lands here and is rejected.
            if (atEnd() || peek() != '"') {
                return fail("expected a member name");
            }
            auto key = parseString();
            if (!key) {
                return std::unexpected(key.error());
            }
            skipSpace();
            if (atEnd() || peek() != ':') {
                return fail("expected ':'");
            }
            ++pos_;
            skipSpace();
            auto value = parseValue(depth);
            if (!value) {
                return value;
            }
            // The map refuses to overwrite an existing key; the reported offset is just past the
            // repeated member's value.
            if (!object.emplace(std::move(*key), std::move(*value)).second) {
                return fail("repeated member name");
            }
            skipSpace();
            if (atEnd()) {
                return fail("unexpected end of input");
            }
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return Value{std::move(object)};
            }
            return fail("expected ',' or '}'");
        }
    }

    // Mirrors `parseObject`. In "[1,]" the element after the comma reaches `parseValue`, which
    // fails on ']'.
    std::expected<Value, std::string> parseArray(int depth) {
        ++pos_; // '['
        Array array;
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return Value{std::move(array)};
        }
        for (;;) {
            skipSpace();
            auto value = parseValue(depth);
            if (!value) {
                return value;
            }
            array.push_back(std::move(*value));
            skipSpace();
            if (atEnd()) {
                return fail("unexpected end of input");
            }
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return Value{std::move(array)};
            }
            return fail("expected ',' or ']'");
        }
    }

    // Checks the grammar and keeps the exact text, for example "-12.5e+3". A leading '0' is
    // consumed on its own, so "01" returns "0"; the caller then fails on the '1' as trailing text
    // or a missing separator, which is how leading zeros are rejected.
    std::expected<Value, std::string> parseNumber() {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (!atEnd() && peek() >= '0' && peek() <= '9') {
                ++pos_;
            }
            return pos_ - from;
        };
        if (peek() == '-') {
            ++pos_;
        }
        // A lone "-" at the end of the input.
        if (atEnd()) {
            return fail("malformed number");
        }
        if (peek() == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return fail("malformed number");
        }
        if (!atEnd() && peek() == '.') {
            ++pos_;
            // "1." and "1.e5" fail here because the fraction needs at least one digit.
            if (digits() == 0) {
                return fail("malformed number");
            }
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++pos_;
            }
            if (digits() == 0) {
                return fail("malformed number");
            }
        }
        return Value{Number{std::string(text_.substr(start, pos_ - start))}};
    }

    // Needs exactly four hex digits in either case, so the result is at most 0xFFFF.
    std::expected<std::uint32_t, std::string> parseHex4() {
        if (pos_ + 4 > text_.size()) {
            return fail("malformed \\u escape");
        }
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return fail("malformed \\u escape");
            }
        }
        return value;
    }

    // Entered with `pos_` on the opening quote; returns the decoded UTF-8 bytes, and `pos_` is
    // left after the closing quote.
    std::expected<std::string, std::string> parseString() {
        ++pos_; // opening quote
        std::string out;
        for (;;) {
            if (atEnd()) {
                return fail("unterminated string");
            }
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Raw bytes below 0x20 must be escaped; 0x7F passes as a one-byte sequence.
            if (c < 0x20) {
                return fail("control character in string");
            }
            if (c == '\\') {
                ++pos_;
                if (atEnd()) {
                    return fail("unterminated string");
                }
                const char e = text_[pos_++];
                switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto first = parseHex4();
                    if (!first) {
                        return std::unexpected(first.error());
                    }
                    std::uint32_t codePoint = *first;
                    // A low surrogate that comes first can never start a pair.
                    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                        return fail("lone surrogate in \\u escape");
                    }
                    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                        if (!consumeWord("\\u")) {
                            return fail("lone surrogate in \\u escape");
                        }
                        auto second = parseHex4();
                        if (!second) {
                            return std::unexpected(second.error());
                        }
                        if (*second < 0xDC00 || *second > 0xDFFF) {
                            return fail("lone surrogate in \\u escape");
                        }
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    appendUtf8(out, codePoint);
                    break;
                }
                default:
                    return fail("unknown escape in string");
                }
                continue;
            }
            // Unescaped text is copied one whole sequence at a time; '"' and '\\' are ASCII and
            // can never sit inside a multibyte sequence, so the checks above see every one of
            // them.
            const std::size_t length = utf8SequenceLength(text_, pos_);
            if (length == 0) {
                return fail("invalid UTF-8 in string");
            }
            out.append(text_.substr(pos_, length));
            pos_ += length;
        }
    }

    std::string_view text_;
    int maximumDepth_;
    std::size_t pos_ = 0;
};

} // namespace

// Each call builds a fresh Parser, so no state carries over between documents.
std::expected<Value, std::string> parse(std::string_view text, int maximumDepth) {
    return Parser(text, maximumDepth).document();
}

// Walks sequence by sequence; empty input is valid.
bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// Each byte that starts no valid sequence becomes one U+FFFD. For example, E0 80 gives two: E0
// fails because 80 is below A0, then 80 is not a lead byte. '/' is left unescaped.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte that starts no valid sequence
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

} // namespace orv::privileged::json
