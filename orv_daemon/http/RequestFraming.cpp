#include "http/RequestFraming.hpp"

#include <boost/beast/core/string.hpp>

#include <string_view>
#include <vector>

namespace orv::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool asciiEqual(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::size_t readBufferLimit(const ServerConfiguration& configuration) {
    return configuration.maxHeaderSize + 4096;
}

std::optional<Status> framingError(const RawRequest::header_type& header) {
    const auto hosts = std::distance(header.equal_range(bhttp::field::host).first,
                                     header.equal_range(bhttp::field::host).second);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11))
        return Status::bad_request;

    const auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
    if (first == last)
        return std::nullopt;
    if (header.version() < 11 || header.find(bhttp::field::content_length) != header.end())
        return Status::bad_request;
    std::vector<std::string_view> codings;
    for (auto it = first; it != last; ++it) {
        std::string_view value(it->value().data(), it->value().size());
        while (!value.empty()) {
            const auto comma = value.find(',');
            auto coding = trimmed(value.substr(0, comma));
            coding = trimmed(coding.substr(0, coding.find(';'))); // parameters
            if (!coding.empty())
                codings.push_back(coding);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    if (codings.empty() || !asciiEqual(codings.back(), "chunked"))
        return Status::bad_request;
    bool otherCoding = false;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (asciiEqual(codings[i], "chunked"))
            return Status::bad_request; // chunked twice
        otherCoding = true;
    }
    if (otherCoding)
        return Status::not_implemented; // gzip and the like: we do not decode them
    return std::nullopt;
}

} // namespace orv::http
