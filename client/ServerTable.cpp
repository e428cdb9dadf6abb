#include "ServerTable.hpp"

#include "TerminalText.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/KeyPin.hpp>

#include <algorithm>
#include <array>

namespace orv::client {

namespace {

// Characters as a terminal counts them: UTF-8 continuation bytes take no column.
std::size_t columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

std::string interfacesText(const ServerRecord& server) {
    std::string text;
    for (const auto& interface : server.interfaces) {
        if (!text.empty())
            text += ", ";
        if (!interface.name.empty())
            text += interface.name + " ";
        text += interface.mac + (interface.wired ? " wired" : " wireless");
    }
    return text.empty() ? "-" : text;
}

} // namespace

std::string trustText(Trust trust) {
    switch (trust) {
    case Trust::paired:
        return "paired";
    case Trust::notPaired:
        return "not paired";
    case Trust::wrongKey:
        return "wrong key";
    case Trust::noTls:
        return "no TLS";
    }
    return "?";
}

std::string formatServerTable(const std::vector<ListedServer>& servers) {
    constexpr std::size_t count = 8;
    using Row = std::array<std::string, count>;
    std::vector<Row> rows{
        {"NAME", "HOST", "ADDRESS", "PORT", "VERSION", "KEY", "TRUST", "INTERFACES"}};
    for (const auto& [server, trust] : servers) {
        const auto pin = KeyPin::parse(server.tlsfp);
        rows.push_back({printable(server.name), printable(server.host.empty() ? "-" : server.host),
                        printable(server.address), std::to_string(server.port),
                        printable(server.version.empty() ? "-" : server.version),
                        pin ? pin->shortCode() : std::string("-"), trustText(trust),
                        printable(interfacesText(server))});
    }
    std::array<std::size_t, count> widths{};
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < count; ++i)
            widths[i] = std::max(widths[i], columns(row[i]));
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < count; ++i) {
            text += row[i];
            if (i + 1 < count)
                text += std::string(widths[i] - columns(row[i]) + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

std::string formatServerJson(const std::vector<ListedServer>& servers) {
    if (servers.empty())
        return "[]\n";
    std::string text = "[\n";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto json = servers[i].record.toJSON();
        json.get_object()["trust"] = trustText(servers[i].trust);
        text += "  " + APIJSON::encoder().encodeValue(json);
        text += i + 1 < servers.size() ? ",\n" : "\n";
    }
    return printableJson(text + "]\n");
}

} // namespace orv::client
