// Tells its owner that the machine's addresses may have changed (an address came or went, a
// link went up or down), so that whatever names the addresses can be computed afresh. Reports
// come in bursts and need not mean that anything changed.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace orv::platform {

class AddressMonitor {
public:
    // Stops reporting; no report is delivered after the destructor (run on the monitor's
    // executor) has returned.
    virtual ~AddressMonitor() = default;
};

// Calls `changed` on `executor` (a strand of the services loop) after each change. Returns
// nullptr when changes cannot be watched.
using AddressMonitorFactory = std::function<std::unique_ptr<AddressMonitor>(
    boost::asio::any_io_executor executor, std::function<void()> changed)>;

// The kernel's routing messages (links, IPv4 and IPv6 addresses) on a netlink socket of the
// network namespace of the calling thread, read on the executor without a thread of its own.
std::unique_ptr<AddressMonitor> makeAddressMonitor(boost::asio::any_io_executor executor,
                                                   std::function<void()> changed);

} // namespace orv::platform
