#include "ServerArgument.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>

namespace orv::client {

namespace {

bool isAddress(int family, const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(family, text.c_str(), buffer) == 1;
}

std::expected<std::uint16_t, std::string> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::unexpected("'" + std::string(text) + "' is not a port number");
    const unsigned long value = std::stoul(std::string(text));
    if (value < 1 || value > 65535)
        return std::unexpected("port " + std::string(text) + " is not within 1-65535");
    return static_cast<std::uint16_t>(value);
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// "Desk.local." and "desk" name the same host.
std::string hostKey(std::string_view host) {
    std::string key = lowered(host);
    if (key.ends_with('.'))
        key.pop_back();
    if (key.ends_with(".local"))
        key.resize(key.size() - 6);
    return key;
}

} // namespace

std::expected<ServerArgument, std::string> parseServerArgument(std::string_view typed) {
    ServerArgument argument;
    argument.typed = std::string(typed);
    if (std::all_of(typed.begin(), typed.end(), [](unsigned char c) { return std::isspace(c); }))
        return std::unexpected(std::string("empty server name"));

    if (typed.front() == '[') {
        const auto close = typed.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("'" + argument.typed + "': missing ']'");
        argument.kind = ServerArgument::Kind::address;
        argument.text = std::string(typed.substr(1, close - 1));
        if (!isAddress(AF_INET6, argument.text))
            return std::unexpected("'" + argument.text + "' is not an IPv6 address");
        const auto rest = typed.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::unexpected("'" + argument.typed + "': expected ':PORT' after ']'");
            auto port = parsePort(rest.substr(1));
            if (!port)
                return std::unexpected(port.error());
            argument.port = *port;
        }
        return argument;
    }

    const std::string whole(typed);
    const auto colons = std::count(typed.begin(), typed.end(), ':');
    if (colons >= 2 && isAddress(AF_INET6, whole)) {
        argument.kind = ServerArgument::Kind::address;
        argument.text = whole;
        return argument;
    }
    if (colons == 1) {
        const auto colon = typed.find(':');
        const auto after = typed.substr(colon + 1);
        // "desk:8080" has a port; a colon followed by anything else belongs to the name.
        if (allDigits(after) || after.empty()) {
            auto port = parsePort(after);
            if (!port)
                return std::unexpected(port.error());
            argument.port = *port;
            argument.text = std::string(typed.substr(0, colon));
            if (argument.text.empty())
                return std::unexpected(std::string("empty server name"));
            argument.kind = isAddress(AF_INET, argument.text) ? ServerArgument::Kind::address
                                                              : ServerArgument::Kind::name;
            return argument;
        }
    }
    argument.text = whole;
    argument.kind =
        isAddress(AF_INET, whole) ? ServerArgument::Kind::address : ServerArgument::Kind::name;
    return argument;
}

bool namesRecord(const ServerArgument& argument, const ServerRecord& record, bool anyPort) {
    if (!anyPort && argument.port && record.port != *argument.port)
        return false;
    if (record.address == argument.text)
        return true;
    if (argument.kind == ServerArgument::Kind::address)
        return false;
    const std::string name = lowered(argument.text);
    return lowered(record.name) == name ||
           (!record.host.empty() && hostKey(record.host) == hostKey(argument.text)) ||
           (!record.computerName.empty() && lowered(record.computerName) == name);
}

std::vector<ServerRecord> matchServers(const ServerArgument& argument,
                                       const std::vector<ServerRecord>& known) {
    std::vector<ServerRecord> found;
    for (const auto& record : known) {
        if (namesRecord(argument, record))
            found.push_back(record);
    }
    return found;
}

} // namespace orv::client
