// The system tools that power the computer off, restart it and put it to sleep, run as root.
#pragma once

#include <OrvaneShared/APIModels.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

struct PowerCommand {
    std::string executable;
    std::vector<std::string> arguments;
    // Names the command in log lines ("shutdown", "reboot", "sleep").
    std::string label;

    bool operator==(const PowerCommand&) const = default;
};

namespace PowerCommands {

// /sbin/shutdown -h now, /sbin/shutdown -r now, /usr/bin/systemctl suspend (sleep and
// hibernate alike, both labelled "sleep"); none for lock, which is no system tool.
std::optional<PowerCommand> linuxCommand(PowerAction action);

// The macOS tools: /sbin/shutdown -h now, /sbin/shutdown -r now, /usr/bin/pmset sleepnow.
std::optional<PowerCommand> macOSCommand(PowerAction action);

// The command of the system this build targets.
std::optional<PowerCommand> command(PowerAction action);

} // namespace PowerCommands

} // namespace orv::platform
