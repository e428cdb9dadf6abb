// Tells the advertiser that the machine's network configuration may have changed (a link went
// up or down, an address or a route came or went), so that it can compute its TXT record again.
// Reports may come in bursts and need not mean that anything it advertises changed.
#pragma once

#include <functional>
#include <memory>

namespace orv {

class MdnsEventLoop;

class NetworkChangeMonitor {
public:
    // Stops reporting.
    virtual ~NetworkChangeMonitor() = default;
};

// Calls `changed` on `loop` after each change. Returns nullptr when changes cannot be watched.
using NetworkChangeMonitorFactory = std::function<std::unique_ptr<NetworkChangeMonitor>(
    MdnsEventLoop& loop, std::function<void()> changed)>;

// Watches the kernel's routing messages (links, IPv4 addresses, IPv4 routes) on a netlink
// socket, in the network namespace of the calling thread.
std::unique_ptr<NetworkChangeMonitor> makeNetlinkChangeMonitor(MdnsEventLoop& loop,
                                                               std::function<void()> changed);

} // namespace orv
