// Every program of the product answers --version the same way: one line
// "<program> (Orvane Server) <version>" on standard output, exit status 0, and nothing else
// done (the privileged helper binds no socket, the daemon serves nothing).
#include "DaemonHarness.hpp"

#include <OrvaneShared/Constants.hpp>

#include <gtest/gtest.h>

#include <string>

#ifndef ORV_PRIVILEGED_HELPER_PATH
#error "ORV_PRIVILEGED_HELPER_PATH must name the built privileged helper"
#endif
#ifndef ORV_SETTINGS_CLIENT_BINARY
#error "ORV_SETTINGS_CLIENT_BINARY must name the built orvane-settings"
#endif
#ifndef ORVANE_BINARY
#error "ORVANE_BINARY must name the built orvane"
#endif

namespace {

TEST(ProgramVersion, EveryProgramPrintsOneLineInOneFormat) {
    const struct {
        const char* program;
        const char* path;
    } programs[] = {
        {"orv-daemon", ORV_DAEMON_PATH},
        {"orv-helper", ORV_HELPER_BINARY},
        {"orv_privileged_helper", ORV_PRIVILEGED_HELPER_PATH},
        {"orvane", ORVANE_BINARY},
        {"orvane-settings", ORV_SETTINGS_CLIENT_BINARY},
    };
    for (const auto& [program, path] : programs) {
        SCOPED_TRACE(program);
        const auto version = orv::e2e::runCommand({path, "--version"});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.output, std::string(program) + " (Orvane Server) " +
                                      std::string(orv::AppConstants::version) + "\n");
    }
}

// The helper that takes no arguments still has --help, and refuses anything else.
TEST(ProgramVersion, ThePrivilegedHelperHelpsAndRefusesOtherArguments) {
    const auto help = orv::e2e::runCommand({ORV_PRIVILEGED_HELPER_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.starts_with("Usage: orv_privileged_helper [--help | --version]\n"))
        << help.output;
    for (const auto& wrong : {std::vector<std::string>{"--no-such-option"},
                              std::vector<std::string>{"--version", "--help"}}) {
        std::vector<std::string> command{ORV_PRIVILEGED_HELPER_PATH};
        command.insert(command.end(), wrong.begin(), wrong.end());
        const auto refused = orv::e2e::runCommand(command);
        EXPECT_EQ(refused.exitCode, 2) << wrong.front();
        EXPECT_EQ(refused.output, "");
    }
}

} // namespace
