// A SERVER as typed on the command line: an address ("192.168.1.20", "fe80::1"), an address
// with a port ("192.168.1.20:8080", "[fe80::1]:8080"), or a name with an optional port (an
// instance name "Orvane Server (desk)", a host name "desk.local" or "desk", a computer name),
// and how a name is found among known servers.
#pragma once

#include "ServerRecord.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::client {

struct ServerArgument {
    enum class Kind { address, name };

    Kind kind = Kind::name;
    std::string text; // the address (without brackets) or the name
    std::optional<std::uint16_t> port;
    std::string typed; // as the user typed it, for result lines

    bool operator==(const ServerArgument&) const = default;
};

// Why a text is no SERVER, as a sentence fragment ("empty server name", "port 0 ...").
std::expected<ServerArgument, std::string> parseServerArgument(std::string_view typed);

// Whether the argument names this record in any of its forms (letter case ignored): its
// instance name, its host name with or without ".local", the computer name of its TXT record,
// or its address; an address argument names records of that address only. A port in the
// argument must be the record's, unless `anyPort`.
bool namesRecord(const ServerArgument& argument, const ServerRecord& record, bool anyPort = false);

// The known records the argument names (namesRecord), in their order.
std::vector<ServerRecord> matchServers(const ServerArgument& argument,
                                       const std::vector<ServerRecord>& known);

} // namespace orv::client
