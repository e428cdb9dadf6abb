// Finds the servers on the local network: browses the service type through the machine's
// avahi-daemon (over the system bus) and resolves each instance to its IPv4 address, port and
// TXT record.
#pragma once

#include "ServerRecord.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace orv::client {

// Browses for at most `limit`. It ends earlier once avahi-daemon says that no more instances
// are to be expected for now and every instance found so far is resolved (or failed to). An
// instance seen on several interfaces is listed once. Fails (with avahi's reason) only when
// avahi-daemon cannot be reached or browsing cannot start.
std::expected<std::vector<ServerRecord>, std::string>
browseServers(std::chrono::milliseconds limit);

} // namespace orv::client
