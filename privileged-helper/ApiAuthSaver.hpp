// Stores the password file as the client sent it, once it is a record the daemon can use.
#pragma once

#include "HelperError.hpp"

#include <filesystem>
#include <string_view>

namespace orv::privileged {

class ApiAuthSaver {
public:
    // The file is `directory`/api-auth.json.
    explicit ApiAuthSaver(std::filesystem::path directory);

    // Checks the bytes as the daemon's store does (OrvaneShared/ApiAuthConfig.hpp): anything
    // that is not a usable record fails with code invalidRequest and nothing is written, so
    // that no save can leave the daemon with a file it cannot use. Then creates the directory
    // when missing and replaces the file atomically with the bytes as they came. The file is
    // readable by root only (0600): it holds the password's hash. Failures are the file
    // system's errors; the old file is then untouched.
    HelperResult performSaveApiAuth(std::string_view jsonData) const;

private:
    std::filesystem::path directory_;
};

} // namespace orv::privileged
