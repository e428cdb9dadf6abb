// Making device tokens and keeping their records in the token file (DeviceTokenRecords.hpp):
// for the daemon, which gives tokens out and checks them, and for the settings client, which
// lists and revokes them in a configuration directory of the user's own (--config-dir).
#pragma once

#include "OrvaneShared/DeviceTokenRecords.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// A new token: "orvt_" and 256 bits from the system's secure random source (RAND_bytes).
std::string makeDeviceToken();

// What the token file keeps of a token: base64url of the SHA-256 of its text.
std::string deviceTokenHash(std::string_view token);

namespace DeviceTokenFile {

// The file in a configuration directory.
std::filesystem::path in(const std::filesystem::path& configDirectory);

// The records of the file; none when it is missing. The reason when it cannot be used (not a
// regular file, too large, not a token file).
std::expected<std::vector<DeviceTokenRecord>, std::string> read(const std::filesystem::path& file);

// Under the directory's lock: reads the file (a missing one has no records), lets `change` edit
// the records, and when it returns true replaces the file atomically with them (mode 0600).
// Fails with the reason, changing nothing, when the directory cannot be locked, the file cannot
// be used or not be written.
std::expected<void, std::string>
modify(const std::filesystem::path& configDirectory,
       const std::function<bool(std::vector<DeviceTokenRecord>&)>& change);

// Under the directory's lock: replaces the file with one without records, whatever it held (a
// password change ends every token). Nothing is written when there is no file. The number of
// tokens ended (0 for an unusable file), or the reason when it cannot be written.
std::expected<std::size_t, std::string> endAll(const std::filesystem::path& configDirectory);

} // namespace DeviceTokenFile
} // namespace orv
