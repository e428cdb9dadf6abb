// The command line of orvane-settings.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace orv::settings {

enum class Action { help, version, install, uninstall, status, setPassword, clearPassword };

struct Command {
    Action action = Action::help;
    std::string bundlePath;         // install: the bundle given, empty for the default
    bool passwordFromStdin = false; // set-password --stdin
};

// The arguments after the program name. The error is a one-line reason for the usage message.
std::expected<Command, std::string> parseCommandLine(const std::vector<std::string>& arguments);

// The text of --help; `program` is the name the program was started as.
std::string usageText(const std::string& program);

} // namespace orv::settings
