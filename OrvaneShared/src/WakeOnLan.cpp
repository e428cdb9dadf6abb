#include <OrvaneShared/WakeOnLan.hpp>

#include <cstdio>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace orv {

namespace {

std::string addressText(std::uint32_t hostOrder) {
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::uint32_t hostOrder(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET)
        return 0;
    sockaddr_in inet{};
    std::memcpy(&inet, address, sizeof inet);
    return ntohl(inet.sin_addr.s_addr);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<MacAddress> parseMacAddress(std::string_view text) {
    // Six pairs of hex digits with one separator between pairs: 17 characters.
    if (text.size() != 17)
        return std::nullopt;
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return std::nullopt;
    MacAddress mac{};
    for (std::size_t octet = 0; octet < mac.size(); ++octet) {
        const std::size_t at = octet * 3;
        const int high = hexDigit(text[at]);
        const int low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        if (octet + 1 < mac.size() && text[at + 2] != separator)
            return std::nullopt;
        mac[octet] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return mac;
}

std::string formatMacAddress(const MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

MagicPacket magicPacket(const MacAddress& mac) {
    MagicPacket packet{};
    std::fill_n(packet.begin(), 6, 0xFF);
    for (std::size_t copy = 0; copy < 16; ++copy)
        std::copy(mac.begin(), mac.end(), packet.begin() + 6 + copy * mac.size());
    return packet;
}

std::vector<std::string> broadcastAddresses(const std::vector<LocalIPv4>& addresses) {
    std::vector<std::string> result;
    for (const auto& local : addresses) {
        // A netmask of /31 or /32 leaves no room for a broadcast address.
        if ((~local.netmask) < 3)
            continue;
        // An address configured without a broadcast address is reported with itself as its
        // broadcast address; only one inside the network and not the host's own is taken.
        const bool given = local.broadcast != 0 && local.broadcast != local.address &&
                           (local.broadcast & local.netmask) == (local.address & local.netmask);
        const std::uint32_t broadcast = given ? local.broadcast : (local.address | ~local.netmask);
        std::string text = addressText(broadcast);
        if (std::find(result.begin(), result.end(), text) == result.end())
            result.push_back(std::move(text));
    }
    return result;
}

std::vector<LocalIPv4> localIPv4Addresses() {
    std::vector<LocalIPv4> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)))
            continue;
        LocalIPv4 local;
        local.address = hostOrder(entry->ifa_addr);
        local.netmask = hostOrder(entry->ifa_netmask);
        if (entry->ifa_flags & IFF_BROADCAST)
            local.broadcast = hostOrder(entry->ifa_broadaddr);
        result.push_back(local);
    }
    ::freeifaddrs(list);
    return result;
}

WakeReport sendMagicPackets(const std::vector<MacAddress>& macs,
                            const std::vector<std::string>& destinations, std::uint16_t port) {
    WakeReport report;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report.problems.push_back(std::string("socket: ") + std::strerror(errno));
        return report;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    for (const auto& destination : destinations) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        if (::inet_pton(AF_INET, destination.c_str(), &target.sin_addr) != 1) {
            report.problems.push_back(destination + ": not an IPv4 address");
            continue;
        }
        for (const auto& mac : macs) {
            const MagicPacket packet = magicPacket(mac);
            const ssize_t sent =
                ::sendto(fd, packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target);
            if (sent == static_cast<ssize_t>(packet.size())) {
                ++report.packetsSent;
            } else {
                report.problems.push_back(destination + ": " + std::strerror(errno));
                break; // the same error for the other MACs
            }
        }
    }
    ::close(fd);
    return report;
}

} // namespace orv
