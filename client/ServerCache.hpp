// The servers orvane has seen, remembered in one JSON file so that `orvane wake` knows the MAC
// addresses of a server that sleeps (and so no longer advertises itself), and so that a
// server's name still leads to its last address while it does not advertise.
//
// File: $XDG_CACHE_HOME/orvane/servers.json (an absolute XDG_CACHE_HOME only, as the XDG base
// directory rules say), else ~/.cache/orvane/servers.json. Content:
//   {"servers":[<ServerRecord>, ...]}
// It is replaced atomically, so a reader never sees half a file; two orvane processes that write
// at the same moment may lose one's news, never the file.
#pragma once

#include "ServerRecord.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orv::client {

// Looks up an environment variable (std::getenv in the program; a table in tests).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvironmentLookup processEnvironment();

// The cache file; no value when neither XDG_CACHE_HOME nor a home directory is known.
std::optional<std::filesystem::path> cacheFilePath(const EnvironmentLookup& environment);

struct CacheContent {
    std::vector<ServerRecord> servers;
    // Why the file could not be used (it is then treated as empty); empty when it was fine or
    // simply missing.
    std::string problem;
};

// Never fails: a missing file is an empty cache, an unreadable or malformed one an empty cache
// with a problem. Records that do not decode are skipped.
CacheContent loadCache(const std::filesystem::path& file);

// Creates the directory when needed and replaces the file atomically.
std::error_code saveCache(const std::filesystem::path& file,
                          const std::vector<ServerRecord>& servers);

// The cache after a browse that saw `seen`: each seen server replaces every remembered record of
// the same daemon, which is one with the same host and port, or with the same port and a MAC
// address in common (a host that was renamed). Records not seen again stay as they were, since
// a sleeping server does not answer. Sorted by name, then host, then port.
std::vector<ServerRecord> mergeSeen(std::vector<ServerRecord> remembered,
                                    const std::vector<ServerRecord>& seen);

} // namespace orv::client
