// orvane-settings: installs, removes and protects the Orvane Server daemon through the
// privileged helper. It runs as the user; the helper does the privileged work.
#include "CommandLine.hpp"
#include "SettingsClient.hpp"

#include <OrvaneShared/PrivilegedHelperClient.hpp>

#include <iostream>

int main(int argc, char** argv) {
    using namespace orv::settings;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto command = parseCommandLine(arguments);
    if (!command) {
        std::cerr << "orvane-settings: " << command.error() << "\n"
                  << "Try 'orvane-settings --help' for more information.\n";
        return exitUsage;
    }
    SettingsClient client(orv::HelperProtocol::socketPath(), std::cout, std::cerr);
    return client.run(*command);
}
