// Where a Linux machine keeps the facts of the advertised metadata:
//   - computer name: PRETTY_HOSTNAME of /etc/machine-info (what `hostnamectl set-hostname
//     --pretty` writes), else the host name;
//   - interface addresses: getifaddrs;
//   - primary interface: the default route with the lowest metric in /proc/net/route;
//   - interfaces: /sys/class/net in ifindex order, MAC from `address`, Ethernet when `type` is
//     ARPHRD_ETHER and the device has no `wireless` or `phy80211` entry. Virtual devices
//     (bridges of container and VM managers, dummies, veth pairs) are left out unless they carry
//     the default route: a wake-up packet can only reach a real adapter, but a bridge or a
//     container's link that carries the machine's own traffic is how the network sees it.
#pragma once

#include "advertising/MdnsNetworkMetadata.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::MdnsNetworkMetadata {

class LinuxNetworkSources final : public Sources {
public:
    struct Locations {
        std::filesystem::path machineInfoFile = "/etc/machine-info";
        std::filesystem::path routeTable = "/proc/net/route";
        // The root of sysfs; interfaces are listed under class/net.
        std::filesystem::path sysfsRoot = "/sys";
    };

    LinuxNetworkSources() = default;
    explicit LinuxNetworkSources(Locations locations) : locations(std::move(locations)) {}

    std::optional<std::string> configuredComputerName() override;
    std::optional<std::string> hostName() override;
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override;
    std::optional<std::string> primaryInterfaceName() override;
    std::optional<std::vector<SystemInterface>> systemInterfaces() override;

    // The value of PRETTY_HOSTNAME in the text of a machine-info file (an environment-style
    // file: KEY=VALUE lines, values optionally quoted, comments starting with # or ;).
    static std::optional<std::string> prettyHostname(std::string_view machineInfo);
    // The interface of the lowest-metric default route in the text of /proc/net/route.
    static std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

private:
    Locations locations;
};

} // namespace orv::MdnsNetworkMetadata
