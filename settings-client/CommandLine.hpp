// The command line of orvane-settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orv::settings {

enum class Action {
    help,
    version,
    install,
    uninstall,
    status,
    setPassword,
    clearPassword,
    listTokens,
    revokeToken,
};

struct Command {
    Action action = Action::help;
    std::string bundlePath;         // install: the bundle given, empty for the default
    bool passwordFromStdin = false; // set-password --stdin
    bool keepDevices = false;       // set-password --keep-devices: paired devices stay paired
    std::string deviceName;         // revoke NAME
    // set-password, clear-password, tokens and revoke --config-dir DIR: use the files in DIR
    // directly (a directory of the user's own, for a daemon started with ORV_CONFIG_DIR=DIR).
    std::optional<std::string> configDirectory;
};

// The arguments after the program name. The error is a one-line reason for the usage message.
std::expected<Command, std::string> parseCommandLine(const std::vector<std::string>& arguments);

// The text of --help; `program` is the name the program was started as.
std::string usageText(const std::string& program);

} // namespace orv::settings
