// What orvane knows about one server: what its advertisement said (instance name, host, address,
// port, version, computer name and network interfaces) and when it was last seen. The same
// record is printed by `orvane list --json` and remembered in the cache.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/value.hpp>

#include <OrvaneShared/WakeOnLan.hpp>

namespace orv::client {

using orv::formatMacAddress;
using orv::MacAddress;
using orv::parseMacAddress;

struct NetworkInterface {
    std::string name; // the interface's name on the server, e.g. "enp3s0"
    std::string mac;  // lower case, colon-separated
    bool wired = false;

    bool operator==(const NetworkInterface&) const = default;
};

struct ServerRecord {
    std::string name;    // DNS-SD instance name, e.g. "Orvane Server"
    std::string host;    // the responder's host name, e.g. "desk.local"
    std::string address; // IPv4 address as text
    std::uint16_t port = 0;
    std::string version;      // "version" of the TXT record
    std::string computerName; // "hostname" of the TXT record
    std::vector<NetworkInterface> interfaces;
    std::string lastSeen; // UTC, "YYYY-MM-DDTHH:MM:SSZ" (so that text order is time order)

    bool operator==(const ServerRecord&) const = default;

    boost::json::value toJSON() const;
    static std::expected<ServerRecord, std::error_code> fromJSON(const boost::json::value& json);

    // The record of a resolved service. Interfaces come from "mac{i}", "wired{i}" and "nic{i}"
    // in the order of i; one without a valid MAC address is left out (nothing could wake it).
    static ServerRecord fromAdvertisement(std::string name, std::string host, std::string address,
                                          std::uint16_t port,
                                          const std::map<std::string, std::string>& txt,
                                          std::string lastSeen);
};

// Text from the network (names, TXT values, the API's error texts) made safe for a terminal:
// control characters, C0 and C1, become '?', so that nobody on the network can move the cursor,
// rewrite the screen or set the window title of the person who runs orvane.
std::string printable(std::string_view text);

// The time as the records write it.
std::string utcTimestamp(std::int64_t secondsSinceEpoch);
std::string utcTimestampNow();

} // namespace orv::client
