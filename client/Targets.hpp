// From SERVER arguments to what orvane talks to: the address and port of each server to drive,
// or the MAC addresses and last addresses of each server to wake.
#pragma once

#include "Requests.hpp"
#include "ServerArgument.hpp"
#include "ServerRecord.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orv::client {

// One result line to come: either something to drive, or why not (`problem`).
struct Target {
    std::string label; // what the user typed, or the instance name for --all
    std::string host;  // an address, or a name to look up in DNS
    std::uint16_t port = 0;
    bool lookedUpByName = false; // neither seen nor remembered: `host` is a DNS name
    std::optional<Outcome> problem;
};

// Each argument, in order, with what was seen on the network (`seen`) and what is remembered:
// an address is used as it is, with its port, else the port of the one server known at that
// address, else the API's default port; a name designates the one server it matches among those
// seen, else among those remembered (with the argument's port if it has one), else it is a host
// name for DNS with the default port. A name that matches several servers is a problem.
std::vector<Target> resolveTargets(const std::vector<ServerArgument>& arguments,
                                   const std::vector<ServerRecord>& seen,
                                   const std::vector<ServerRecord>& remembered);

// Every server seen, for --all.
std::vector<Target> allTargets(const std::vector<ServerRecord>& seen);

struct WakePlan {
    std::string label;
    std::vector<MacAddress> macs;           // without repeats
    std::vector<std::string> lastAddresses; // where the server was last seen, without repeats
    std::vector<std::pair<std::string, std::uint16_t>> apis; // where to ask whether it is up
    std::optional<Outcome> problem;
};

// The servers remembered for one argument (every one that its name matches: waking one more
// machine than meant is better than none), with the MACs of their wired interfaces, and of the
// others when `wireless`.
WakePlan planWake(const ServerArgument& argument, const std::vector<ServerRecord>& remembered,
                  bool wireless);
// The same for one remembered server (for --all).
WakePlan planWake(const std::string& label, const std::vector<ServerRecord>& servers,
                  bool wireless);

} // namespace orv::client
