#include "CommandLine.hpp"

#include "SettingsBuild.hpp"

#include <OrvaneShared/Constants.hpp>

namespace orv::settings {

std::expected<Command, std::string> parseCommandLine(const std::vector<std::string>& arguments) {
    Command command;
    std::vector<std::string> words;
    bool optionsEnded = false;
    bool stdinOption = false;
    bool keepDevicesOption = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (!optionsEnded &&
            (argument == "--config-dir" || argument.starts_with("--config-dir="))) {
            if (argument == "--config-dir") {
                if (index + 1 == arguments.size()) {
                    return std::unexpected("--config-dir needs a directory");
                }
                command.configDirectory = arguments[++index];
            } else {
                command.configDirectory = argument.substr(std::string_view("--config-dir=").size());
            }
            if (command.configDirectory->empty()) {
                return std::unexpected("the configuration directory is empty");
            }
        } else if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "-h" || argument == "--help")) {
            command.action = Action::help;
            return command;
        } else if (!optionsEnded && argument == "--version") {
            command.action = Action::version;
            return command;
        } else if (!optionsEnded && argument == "--stdin") {
            stdinOption = true;
        } else if (!optionsEnded && argument == "--keep-devices") {
            keepDevicesOption = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            return std::unexpected("unrecognized option '" + argument + "'");
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty()) {
        return std::unexpected("missing command");
    }
    const std::string& name = words[0];
    const std::size_t operands = words.size() - 1;
    if (name == "install") {
        command.action = Action::install;
        if (operands > 1) {
            return std::unexpected("install takes at most one bundle path");
        }
        if (operands == 1) {
            if (words[1].empty()) {
                return std::unexpected("the bundle path is empty");
            }
            command.bundlePath = words[1];
        }
    } else if (name == "uninstall") {
        command.action = Action::uninstall;
    } else if (name == "status") {
        command.action = Action::status;
    } else if (name == "set-password") {
        command.action = Action::setPassword;
        command.passwordFromStdin = stdinOption;
    } else if (name == "clear-password") {
        command.action = Action::clearPassword;
    } else if (name == "tokens") {
        command.action = Action::listTokens;
    } else if (name == "revoke") {
        command.action = Action::revokeToken;
        if (operands != 1 || words[1].empty()) {
            return std::unexpected("revoke takes the NAME of one paired device (see tokens)");
        }
        command.deviceName = words[1];
    } else {
        return std::unexpected("unknown command '" + name + "'");
    }
    if (command.action != Action::install && command.action != Action::revokeToken &&
        operands > 0) {
        return std::unexpected(name + " takes no arguments");
    }
    if (stdinOption && command.action != Action::setPassword) {
        return std::unexpected("--stdin goes with set-password only");
    }
    if (keepDevicesOption && command.action != Action::setPassword) {
        return std::unexpected("--keep-devices goes with set-password only");
    }
    command.keepDevices = keepDevicesOption;
    if (command.configDirectory && command.action != Action::setPassword &&
        command.action != Action::clearPassword && command.action != Action::listTokens &&
        command.action != Action::revokeToken) {
        return std::unexpected(
            "--config-dir goes with set-password, clear-password, tokens and revoke only");
    }
    return command;
}

std::string usageText(const std::string& program) {
    const std::string unit = std::string(LaunchdIdentifiers::daemonLabel) + ".service";
    return "Usage: " + program + " COMMAND [ARGUMENT]\n" +
           "Install, remove and protect the Orvane Server daemon through its privileged "
           "helper.\n"
           "\n"
           "Commands:\n"
           "  install [BUNDLE]   install the daemon from BUNDLE into " +
           std::string(LaunchdIdentifiers::installDirectory) +
           "\n"
           "                     and start it as " +
           unit +
           "\n"
           "                     (BUNDLE: " +
           std::string(SettingsBuild::bundlePath) +
           " unless given)\n"
           "  uninstall          stop the daemon and remove it; its password file and logs "
           "stay\n"
           "  status             show whether the daemon is installed and running, its "
           "URLs and\n"
           "                     port, version, network advertisement, log, keep-awake "
           "state,\n"
           "                     and whether a password protects its control API (set\n"
           "                     ORVANE_PASSWORD to let status read what the password "
           "guards)\n"
           "  set-password       protect the control API with a password (at least 4 "
           "characters),\n"
           "                     typed twice on the terminal without echo\n"
           "      --stdin        read the password from the first line of standard input "
           "instead\n"
           "      --keep-devices the paired devices keep their tokens (by default a new\n"
           "                     password ends them: each device pairs again)\n"
           "  clear-password     remove the password: the control API is open again; the\n"
           "                     paired devices' tokens end\n"
           "  tokens             list the paired devices (orvane pair): name, when paired,\n"
           "                     when last used\n"
           "  revoke NAME        end the token of the paired device NAME at once\n"
           "      --config-dir DIR  (set-password, clear-password, tokens, revoke) use the "
           "files in DIR\n"
           "                     yourself, for a daemon run with ORV_CONFIG_DIR=DIR (make run: "
           ".run/config);\n"
           "                     DIR must be yours, the privileged helper is not used\n"
           "\n"
           "Options:\n"
           "  -h, --help         display this help and exit\n"
           "      --version      output version information and exit\n"
           "\n"
           "Only root and members of the group '" +
           std::string(SettingsBuild::adminGroup) +
           "' may use the privileged helper.\n"
           "\n"
           "Exit status:\n"
           " 0  if OK,\n"
           " 1  if the operation failed (the helper's error is shown; revoke: no such device),\n"
           " 2  if the command line is wrong,\n"
           " 3  if the privileged helper could not be reached or did not answer,\n"
           " 4  if the password was refused (too short, the entries differ, nothing to read "
           "from).\n";
}

} // namespace orv::settings
