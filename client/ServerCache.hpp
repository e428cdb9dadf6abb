// The servers orvane has seen, remembered in one JSON file so that `orvane wake` knows the MAC
// addresses of a server that sleeps (and so no longer advertises itself), and so that a
// server's name still leads to its last address while it does not advertise.
//
// File: $XDG_CACHE_HOME/orvane/servers.json (an absolute XDG_CACHE_HOME only, as the XDG base
// directory rules say), else ~/.cache/orvane/servers.json. Content:
//   {"servers":[<ServerRecord>, ...]}
// It is replaced atomically, so a reader never sees half a file; two orvane processes that write
// at the same moment may lose one's news, never the file. It stays small whatever the network
// advertises: at most `maxRecords` records (the most recently seen), none unseen for `maxAge`,
// each with at most ServerRecord::maxInterfaces interfaces. A file that cannot be used (not
// JSON, not a list, over the size limit) is set aside, renamed to servers.json.broken, rather
// than kept in the way of the next browse.
#pragma once

#include "ServerRecord.hpp"

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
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

inline constexpr std::size_t maxRecords = 256;
inline constexpr std::int64_t maxAgeSeconds = 90LL * 24 * 3600;

struct CacheContent {
    std::vector<ServerRecord> servers;
    // Why the file could not be used (it is then treated as empty, and set aside when it was
    // there but unusable); empty when it was fine or simply missing.
    std::string problem;
};

// Never fails: a missing file is an empty cache; a file that is not JSON, holds no list of
// servers or is larger than any cache of `maxRecords` records could be is renamed to
// FILE.broken (replacing an older one) and the cache is empty, with a problem that says so; one
// that cannot be read at all (a directory, no permission) is left alone, with a problem.
// Records that do not decode are skipped; beyond `maxRecords`, the most recently seen are kept.
CacheContent loadCache(const std::filesystem::path& file);

// Creates the directory when needed and replaces the file atomically.
std::error_code saveCache(const std::filesystem::path& file,
                          const std::vector<ServerRecord>& servers);

// The cache after a browse at `now` (seconds since the epoch) that saw `seen`: each seen record
// replaces the remembered records of the same advertiser, which is one that claims the same
// key (tlsfp), or, for records without one, one of the same instance name, host and port.
// Records not seen again stay as they were, since a sleeping server does not answer, until
// they were not seen for `maxAge`; of the rest the `maxRecords` seen most recently are kept.
// Sorted by name, then host, then port.
std::vector<ServerRecord> mergeSeen(std::vector<ServerRecord> remembered,
                                    const std::vector<ServerRecord>& seen, std::int64_t now);

// `relative` under the user's XDG base directory: $`xdgVariable` when it is absolute, else
// $HOME (or the account's home) / `homeFallback`; none without a home.
std::optional<std::filesystem::path> userFilePath(const EnvironmentLookup& environment,
                                                  const char* xdgVariable, const char* homeFallback,
                                                  const std::filesystem::path& relative);

// The "servers" list of one of the client's own JSON files (at most `maxSize` bytes). Empty when
// the file is missing; empty with `problem` set when it is unreadable, or when it is too large,
// not JSON or holds no such list (`notAList` says what it should hold): such a file is renamed
// to FILE.broken (replacing an older one) and the problem says where it went.
struct ServerListFile {
    boost::json::array servers;
    std::string problem;
};
ServerListFile readServerList(const std::filesystem::path& file, std::size_t maxSize,
                              const std::string& notAList);

// Whether two records come from the same advertiser, as mergeSeen counts it.
bool sameAdvertiser(const ServerRecord& a, const ServerRecord& b);

} // namespace orv::client
