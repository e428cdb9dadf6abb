// Keeps the files of the configuration directory that only root may write: the password file,
// stored as the client sent it once it is a record the daemon can use, and the paired devices'
// tokens beside it (OrvaneShared/DeviceTokenRecords.hpp), which a password change ends.
#pragma once

#include "HelperError.hpp"

#include <OrvaneShared/HelperProtocol.hpp>

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace orv::privileged {

class ApiAuthSaver {
public:
    // The files are `directory`/api-auth.json and `directory`/device-tokens.json.
    explicit ApiAuthSaver(std::filesystem::path directory);

    // Checks the bytes as the daemon's store does (OrvaneShared/ApiAuthConfig.hpp): anything
    // that is not a usable record fails with code invalidRequest and nothing is written, so
    // that no save can leave the daemon with a file it cannot use. Then creates the directory
    // when missing, ends every device token unless `keepDeviceTokens` (the token file is
    // emptied, under the directory's lock, whatever it held), and replaces the password file
    // atomically with the bytes as they came. Both files are readable by root only (0600).
    // Failures are the file system's errors; the password file is then untouched.
    HelperResult performSaveApiAuth(std::string_view jsonData, bool keepDeviceTokens) const;

    // The paired devices: names and times, never hashes. A token file that cannot be read as
    // one fails with deviceTokensUnusable.
    std::expected<std::vector<DeviceTokenListing>, HelperErrorRecord>
    performListDeviceTokens() const;

    // Ends the token of that device (under the directory's lock); deviceNotPaired when there
    // is none of that name.
    HelperResult performRevokeDeviceToken(std::string_view name) const;

private:
    std::filesystem::path directory_;
};

} // namespace orv::privileged
