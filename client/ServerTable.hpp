// How `orvane list` shows the servers it found: a table for people, JSON for scripts.
#pragma once

#include "ServerRecord.hpp"

#include <string>
#include <vector>

namespace orv::client {

// What orvane makes of a server it lists.
enum class Trust {
    paired,    // paired, and it proved its key (or, remembered, was paired)
    notPaired, // advertises a key, not paired
    wrongKey,  // claims a paired server's key and could not prove it
    noTls,     // advertises no key: an older daemon, or TLS switched off
};

struct ListedServer {
    ServerRecord record;
    Trust trust = Trust::notPaired;
};

// "paired", "not paired", "wrong key", "no TLS".
std::string trustText(Trust trust);

// A header line and one line per server, columns aligned: NAME, HOST, ADDRESS, PORT, VERSION,
// KEY (the short code of its key, or "-"), TRUST, INTERFACES ("enp3s0 aa:bb:cc:dd:ee:ff wired,
// wlp2s0 ... wireless"), each made printable.
std::string formatServerTable(const std::vector<ListedServer>& servers);

// A JSON array of the records, one per line, ending with a newline; each record with "trust".
std::string formatServerJson(const std::vector<ListedServer>& servers);

} // namespace orv::client
