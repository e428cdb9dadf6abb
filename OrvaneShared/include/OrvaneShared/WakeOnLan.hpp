// Wake-on-LAN: the magic packet (six bytes 0xFF, then the MAC address sixteen times) sent over
// UDP to port 9, as a broadcast on each local IPv4 network (and to any other address given).
// Used by orvane to wake a server, and by the daemon's MQTT bridge to wake a neighbour on its
// own network for Home Assistant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using MacAddress = std::array<std::uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff" (or with '-' between the octets, any letter case); no value for anything
// else, including the all-zero address.
std::optional<MacAddress> parseMacAddress(std::string_view text);
// Lower case, colon-separated.
std::string formatMacAddress(const MacAddress& mac);

inline constexpr std::uint16_t wakeOnLanPort = 9;

using MagicPacket = std::array<std::uint8_t, 102>;
MagicPacket magicPacket(const MacAddress& mac);

// An IPv4 address of this machine with its netmask and, if the system gave one, its broadcast
// address (all as host-order numbers).
struct LocalIPv4 {
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    std::uint32_t broadcast = 0; // 0: not given
};

// The broadcast address of each network, in order and without repeats: the one the system
// gives, if it lies in the network and is not the address itself, else the address with every
// host bit set. Networks of fewer than three addresses (a
// /31, a /32) have no broadcast address and are left out.
std::vector<std::string> broadcastAddresses(const std::vector<LocalIPv4>& addresses);

// The IPv4 addresses of this machine's interfaces that are up, not loopback and not
// point-to-point.
std::vector<LocalIPv4> localIPv4Addresses();

struct WakeReport {
    int packetsSent = 0;
    std::vector<std::string> problems; // "192.168.1.255: Network is unreachable"
};

// Sends one magic packet per MAC address to each destination (IPv4 text).
WakeReport sendMagicPackets(const std::vector<MacAddress>& macs,
                            const std::vector<std::string>& destinations,
                            std::uint16_t port = wakeOnLanPort);

} // namespace orv
