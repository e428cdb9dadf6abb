#include "OrvaneShared/APIModels.hpp"
#include "OrvaneShared/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

namespace orv {

namespace {

// Writes compact JSON with sorted keys and escaped slashes. In lossy mode nothing fails:
// invalid UTF-8 becomes U+FFFD and non-finite numbers become null.
class Writer {
public:
    explicit Writer(bool lossy) : lossy_(lossy) {}

    void write(const boost::json::value& value) {
        if (error_) {
            return;
        }
        switch (value.kind()) {
        case boost::json::kind::null:
            out_ += "null";
            break;
        case boost::json::kind::bool_:
            out_ += value.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            writeNumber(value.get_int64());
            break;
        case boost::json::kind::uint64:
            writeNumber(value.get_uint64());
            break;
        case boost::json::kind::double_:
            writeDouble(value.get_double());
            break;
        case boost::json::kind::string: {
            const boost::json::string& text = value.get_string();
            writeString(std::string_view(text.data(), text.size()));
            break;
        }
        case boost::json::kind::array:
            writeArray(value.get_array());
            break;
        case boost::json::kind::object:
            writeObject(value.get_object());
            break;
        }
    }

    std::expected<std::string, std::error_code> result() && {
        if (error_) {
            return std::unexpected(error_);
        }
        return std::move(out_);
    }

private:
    template <class Integer> void writeNumber(Integer number) {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
        out_.append(buffer, end);
    }

    void writeDouble(double number) {
        if (!std::isfinite(number)) {
            if (lossy_) {
                out_ += "null";
            } else {
                error_ = make_error_code(JSONError::nonFiniteNumber);
            }
            return;
        }
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
        out_.append(buffer, end);
    }

    void writeString(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t index = 0;
        while (index < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[index]);
            if (c >= 0x80) {
                const std::size_t length = utf8::sequenceLength(text.substr(index));
                if (length == 0) {
                    if (!lossy_) {
                        error_ = make_error_code(JSONError::invalidUTF8);
                        return;
                    }
                    out_ += "\xEF\xBF\xBD";
                    ++index;
                    continue;
                }
                out_.append(text.substr(index, length));
                index += length;
                continue;
            }
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0x0F];
                } else {
                    out_ += static_cast<char>(c);
                }
            }
            ++index;
        }
        out_ += '"';
    }

    void writeArray(const boost::json::array& array) {
        out_ += '[';
        bool first = true;
        for (const boost::json::value& element : array) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            write(element);
            if (error_) {
                return;
            }
        }
        out_ += ']';
    }

    void writeObject(const boost::json::object& object) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const boost::json::key_value_pair& member : object) {
            members.push_back(&member);
        }
        // Plain byte order of the keys (std::string_view compares as unsigned char).
        std::sort(members.begin(), members.end(), [](const auto* left, const auto* right) {
            return std::string_view(left->key().data(), left->key().size()) <
                   std::string_view(right->key().data(), right->key().size());
        });
        out_ += '{';
        bool first = true;
        for (const boost::json::key_value_pair* member : members) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            writeString(std::string_view(member->key().data(), member->key().size()));
            if (error_) {
                return;
            }
            out_ += ':';
            write(member->value());
            if (error_) {
                return;
            }
        }
        out_ += '}';
    }

    bool lossy_;
    std::string out_;
    std::error_code error_;
};

// Looks through a JSON text for an object that holds one key twice, at any depth (a parser
// into values keeps only one of them, so the value cannot tell). Handler of basic_parser.
class DuplicateKeyFinder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool found() const { return found_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        open_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        open_.pop_back();
        return true;
    }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return true;
    }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return true;
    }
    bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code& error) {
        key_.append(part.data(), part.size());
        if (!open_.back().insert(std::move(key_)).second) {
            found_ = true;
            error = boost::json::error::syntax; // stops the parser; found() tells why
            return false;
        }
        key_.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
        return true;
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
        return true;
    }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    std::vector<std::unordered_set<std::string>> open_; // the keys of each object being read
    std::string key_;
    bool found_ = false;
};

bool holdsDuplicateKey(std::string_view text) {
    boost::json::basic_parser<DuplicateKeyFinder> parser{boost::json::parse_options()};
    boost::system::error_code error;
    parser.write_some(false, text.data(), text.size(), error);
    return parser.handler().found();
}

} // namespace

std::expected<std::string, std::error_code>
JSONEncoder::encodeJSON(const boost::json::value& json) const {
    Writer writer(false);
    writer.write(json);
    return std::move(writer).result();
}

std::string JSONEncoder::encodeValue(const boost::json::value& json) const {
    Writer writer(true);
    writer.write(json);
    auto result = std::move(writer).result();
    return result ? std::move(*result) : std::string("null");
}

std::expected<boost::json::value, std::error_code> JSONDecoder::parse(std::string_view text) const {
    // Default options are the strict ones: no comments, no trailing commas, valid UTF-8 only.
    boost::json::parse_options options;
    boost::system::error_code error;
    boost::json::value json = boost::json::parse(boost::json::string_view(text.data(), text.size()),
                                                 error, boost::json::storage_ptr(), options);
    if (error) {
        return std::unexpected(make_error_code(JSONError::invalidJSON));
    }
    return json;
}

std::expected<boost::json::value, std::error_code>
JSONDecoder::parseRequest(std::string_view text,
                          std::span<const std::string_view> knownKeys) const {
    auto json = parse(text);
    if (!json) {
        return json;
    }
    if (holdsDuplicateKey(text)) {
        return std::unexpected(make_error_code(JSONError::duplicateKey));
    }
    if (const auto* object = json->if_object()) {
        for (const auto& member : *object) {
            const std::string_view key(member.key().data(), member.key().size());
            if (std::find(knownKeys.begin(), knownKeys.end(), key) == knownKeys.end()) {
                return std::unexpected(make_error_code(JSONError::unknownKey));
            }
        }
    }
    return json;
}

namespace APIJSON {

const JSONEncoder& encoder() {
    static const JSONEncoder instance;
    return instance;
}

const JSONDecoder& decoder() {
    static const JSONDecoder instance;
    return instance;
}

} // namespace APIJSON

} // namespace orv
