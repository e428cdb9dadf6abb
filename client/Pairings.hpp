// The servers this user paired with (`orvane pair`): for each, the pin of its key (its
// identity), the device token the server gave (none when it had no password then), and what
// orvane last verified of it: its names, address, port and network interfaces, updated only
// from a server that proved the key.
//
// File: $XDG_CONFIG_HOME/orvane/paired.json (an absolute XDG_CONFIG_HOME only), else
// ~/.config/orvane/paired.json; the directory 0700 and the file 0600, since the tokens are as
// good as the password for what they reach. Content:
//   {"servers":[<ServerRecord with "tlsfp" the pin>,"token":"orvt_…","deviceName":"…",
//                "pairedAt":"…Z"}, ...]}
// It is replaced atomically. A file that cannot be used is set aside (paired.json.broken), so
// that the next pairing starts afresh and nothing is lost unseen.
#pragma once

#include "ServerCache.hpp"
#include "ServerRecord.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orv::client {

inline constexpr std::size_t maxPairings = 256;

struct PairedServer {
    ServerRecord record; // record.tlsfp is the pin
    std::optional<std::string> token;
    std::string deviceName; // the name the server knows this device by
    std::string pairedAt;

    KeyPin pin() const;
    bool operator==(const PairedServer&) const = default;
};

std::optional<std::filesystem::path> pairingsFilePath(const EnvironmentLookup& environment);

struct PairingsContent {
    std::vector<PairedServer> servers;
    std::string problem; // as CacheContent's
};

// A missing file has no pairings. One that is not JSON, holds no list or is too large is set
// aside; entries that do not decode (no valid pin, say) are skipped.
PairingsContent loadPairings(const std::filesystem::path& file);

// Creates the directory (0700) when needed and replaces the file atomically (0600).
std::error_code savePairings(const std::filesystem::path& file,
                             const std::vector<PairedServer>& servers);

} // namespace orv::client
