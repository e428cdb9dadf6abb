#include "http/Request.hpp"

#include "http/Application.hpp"

#include <boost/json/parse.hpp>

namespace orv::http {
namespace {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The path part of a target: without query and fragment, and for the absolute form
// ("http://host:port/path", which a client may send, RFC 9112 3.2.2) without scheme and
// authority.
std::string_view pathPart(std::string_view target) {
    if (const auto cut = target.find_first_of("?#"); cut != std::string_view::npos)
        target = target.substr(0, cut);
    if (!target.starts_with('/')) {
        const auto scheme = target.find("://");
        if (scheme != std::string_view::npos &&
            (equalsIgnoringCase(target.substr(0, scheme), "http") ||
             equalsIgnoringCase(target.substr(0, scheme), "https"))) {
            const auto path = target.find('/', scheme + 3);
            return path == std::string_view::npos ? std::string_view() : target.substr(path);
        }
    }
    return target;
}

} // namespace

std::vector<std::string> pathSegments(std::string_view target) {
    target = pathPart(target);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos)
            end = target.size();
        if (end > start)
            segments.emplace_back(target.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::string joinPath(const std::vector<std::string>& segments) {
    if (segments.empty())
        return "/";
    std::string path;
    for (const auto& segment : segments) {
        path += '/';
        path += segment;
    }
    return path;
}

std::string normalisePath(std::string_view target) {
    target = pathPart(target);
    std::string path;
    path.reserve(target.size() + 1);
    std::size_t start = 0;
    while (start < target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos)
            end = target.size();
        if (end > start) {
            path += '/';
            path += target.substr(start, end - start);
        }
        start = end + 1;
    }
    if (path.empty())
        path.push_back('/');
    return path;
}

Request::Request(Application& application, RawRequest message, bool bodyTooLarge,
                 RequestContext context)
    : application_(application), message_(std::move(message)), bodyTooLarge_(bodyTooLarge),
      context_(std::move(context)), path_(normalisePath(message_.target())) {}

const std::vector<std::string>& Request::segments() const {
    if (!segments_)
        segments_ = pathSegments(path_);
    return *segments_;
}

const Logger& Request::logger() const {
    return application_.logger();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    // Beast compares field names without regard to ASCII case; find() returns the first.
    const auto it = message_.base().find(boost::beast::string_view(name.data(), name.size()));
    if (it == message_.base().end())
        return std::nullopt;
    const auto value = it->value();
    return std::string_view(value.data(), value.size());
}

const std::string& Request::body() const {
    if (bodyTooLarge_)
        throw HttpError(Status::payload_too_large);
    return message_.body();
}

bool Request::hasJsonContentType() const {
    const auto type = header("Content-Type");
    if (!type)
        return false;
    auto media = trim(type->substr(0, type->find(';')));
    if (equalsIgnoringCase(media, "application/json"))
        return true;
    if (media.size() > 5 && equalsIgnoringCase(media.substr(0, 12), "application/") &&
        equalsIgnoringCase(media.substr(media.size() - 5), "+json"))
        return true;
    return false;
}

std::optional<boost::json::value> Request::jsonBody() const {
    const auto& text = body();
    if (!hasJsonContentType() || text.empty())
        return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec)
        return std::nullopt;
    return value;
}

std::string clientText(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    if (!peer)
        return "unknown";
    const auto address = peer->address();
    return std::string(address.is_v4() ? "[IPv4]" : "[IPv6]") + address.to_string() + ":" +
           std::to_string(peer->port());
}

} // namespace orv::http
