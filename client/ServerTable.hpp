// How `orvane list` shows the servers it found: a table for people, JSON for scripts.
#pragma once

#include "ServerRecord.hpp"

#include <string>
#include <vector>

namespace orv::client {

// A header line and one line per server, columns aligned: NAME, HOST, ADDRESS, PORT, VERSION,
// INTERFACES ("enp3s0 aa:bb:cc:dd:ee:ff wired, wlp2s0 ... wireless"), each made printable.
std::string formatServerTable(const std::vector<ServerRecord>& servers);

// A JSON array of the records, one per line, ending with a newline.
std::string formatServerJson(const std::vector<ServerRecord>& servers);

} // namespace orv::client
