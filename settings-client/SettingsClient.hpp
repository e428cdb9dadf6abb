// What orvane-settings does for each command, with its messages and exit statuses.
#pragma once

#include "CommandLine.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace orv::settings {

enum ExitStatus : int {
    exitSuccess = 0,
    exitOperationFailed = 1,
    exitUsage = 2,
    exitHelperUnreachable = 3,
    exitPasswordRefused = 4,
};

class SettingsClient {
public:
    // `socket` is the privileged helper's socket; messages go to `out` and `err`.
    SettingsClient(std::filesystem::path socket, std::ostream& out, std::ostream& err);

    int run(const Command& command);

private:
    int install(const std::string& bundlePath);
    int uninstall();
    int status();
    int setPassword(bool fromStdin, bool keepDevices,
                    const std::optional<std::string>& configDirectory);
    int clearPassword(const std::optional<std::string>& configDirectory);
    int savePasswordFile(bool passwordEnabled, const std::string& password, bool keepDevices,
                         const std::optional<std::string>& configDirectory, const char* done);
    int listTokens(const std::optional<std::string>& configDirectory);
    int revokeToken(const std::string& name, const std::optional<std::string>& configDirectory);

    std::filesystem::path socket_;
    std::ostream& out_;
    std::ostream& err_;
};

} // namespace orv::settings
