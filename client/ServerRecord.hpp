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
    static constexpr std::size_t maxInterfaces = 16;

    std::string name;    // DNS-SD instance name, e.g. "Orvane Server"
    std::string host;    // the responder's host name, e.g. "desk.local"
    std::string address; // IPv4 address as text
    std::uint16_t port = 0;
    std::string version;      // "version" of the TXT record
    std::string computerName; // "hostname" of the TXT record
    std::vector<NetworkInterface> interfaces;
    std::string lastSeen; // UTC, "YYYY-MM-DDTHH:MM:SSZ" (so that text order is time order)
    // "tlsfp" of the TXT record: the pin (KeyPin text) of the key that the server says vouches
    // for its TLS certificate; empty when it offers no TLS (or no valid pin). What an
    // advertisement claims, proven only by a TLS handshake that verifies against it.
    std::string tlsfp;

    bool operator==(const ServerRecord&) const = default;

    boost::json::value toJSON() const;
    static std::expected<ServerRecord, std::error_code> fromJSON(const boost::json::value& json);

    // The record of a resolved service. Interfaces come from "mac{i}", "wired{i}" and "nic{i}"
    // in the order of i; one without a valid MAC address is left out (nothing could wake it),
    // and only the first `maxInterfaces` are kept (a record stays small whatever is advertised).
    static ServerRecord fromAdvertisement(std::string name, std::string host, std::string address,
                                          std::uint16_t port,
                                          const std::map<std::string, std::string>& txt,
                                          std::string lastSeen);
};

// The time as the records write it.
std::string utcTimestamp(std::int64_t secondsSinceEpoch);
std::string utcTimestampNow();

} // namespace orv::client
