// Stores the password file exactly as the client sent it.
#pragma once

#include "HelperError.hpp"

#include <filesystem>
#include <string_view>

namespace orv::privileged {

class ApiAuthSaver {
public:
    // The file is `directory`/api-auth.json.
    explicit ApiAuthSaver(std::filesystem::path directory);

    // Creates the directory when missing and replaces the file atomically with the bytes,
    // unchecked: the daemon's reader decides what they mean. The file is readable by root
    // only (0600): it holds the password's hash. Failures are the file system's errors; the old
    // file is then untouched.
    HelperResult performSaveApiAuth(std::string_view jsonData) const;

private:
    std::filesystem::path directory_;
};

} // namespace orv::privileged
