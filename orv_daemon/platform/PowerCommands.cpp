#include "platform/PowerCommands.hpp"

namespace orv::platform::PowerCommands {

namespace {

std::optional<PowerCommand> commandFor(PowerAction action, const PowerCommand& sleepCommand) {
    switch (action.value()) {
    case PowerAction::shutdown:
        return PowerCommand{"/sbin/shutdown", {"-h", "now"}, "shutdown"};
    case PowerAction::reboot:
        return PowerCommand{"/sbin/shutdown", {"-r", "now"}, "reboot"};
    case PowerAction::sleep:
    case PowerAction::hibernate:
        return sleepCommand;
    case PowerAction::lock:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<PowerCommand> linuxCommand(PowerAction action) {
    return commandFor(action, PowerCommand{"/usr/bin/systemctl", {"suspend"}, "sleep"});
}

std::optional<PowerCommand> macOSCommand(PowerAction action) {
    return commandFor(action, PowerCommand{"/usr/bin/pmset", {"sleepnow"}, "sleep"});
}

std::optional<PowerCommand> command(PowerAction action) {
#if defined(ORV_TARGET_OS_MACOS)
    return macOSCommand(action);
#else
    return linuxCommand(action);
#endif
}

} // namespace orv::platform::PowerCommands
