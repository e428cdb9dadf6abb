// The command line of orvane-settings.
#include "CommandLine.hpp"

#include <gtest/gtest.h>

namespace orv::settings {
namespace {

TEST(SettingsCommandLine, ParsesCommandsAndRejectsWrongUse) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<Action> action; // empty: a usage error
        std::string bundlePath = {};
        bool fromStdin = false;
        std::optional<std::string> configDirectory = {};
        bool keepDevices = false;
        std::string deviceName = {};
    };
    const std::vector<Case> cases{
        {{"install"}, Action::install},
        {{"install", "/opt/bundle"}, Action::install, "/opt/bundle"},
        {{"install", "--", "-odd-name"}, Action::install, "-odd-name"},
        {{"uninstall"}, Action::uninstall},
        {{"status"}, Action::status},
        {{"set-password"}, Action::setPassword},
        {{"set-password", "--stdin"}, Action::setPassword, "", true},
        {{"--stdin", "set-password"}, Action::setPassword, "", true},
        {{"clear-password"}, Action::clearPassword},
        {{"--help"}, Action::help},
        {{"status", "-h"}, Action::help},
        {{"--version"}, Action::version},
        {{}, std::nullopt},
        {{"instal"}, std::nullopt},
        {{"install", "a", "b"}, std::nullopt},
        {{"install", ""}, std::nullopt},
        {{"status", "extra"}, std::nullopt},
        {{"clear-password", "--stdin"}, std::nullopt},
        {{"status", "--verbose"}, std::nullopt},
        {{"set-password", "--config-dir", ".run/config"},
         Action::setPassword,
         "",
         false,
         ".run/config"},
        {{"--config-dir=/tmp/c", "set-password", "--stdin"},
         Action::setPassword,
         "",
         true,
         "/tmp/c"},
        {{"clear-password", "--config-dir", "d"}, Action::clearPassword, "", false, "d"},
        {{"set-password", "--config-dir"}, std::nullopt},
        {{"set-password", "--config-dir="}, std::nullopt},
        {{"status", "--config-dir", "d"}, std::nullopt},
        {{"install", "--config-dir", "d"}, std::nullopt},
        {{"tokens"}, Action::listTokens},
        {{"tokens", "--config-dir", "d"}, Action::listTokens, "", false, "d"},
        {{"tokens", "x"}, std::nullopt},
        {{"revoke", "alice@laptop"}, Action::revokeToken, "", false, {}, false, "alice@laptop"},
        {{"revoke", "--", "-odd name"}, Action::revokeToken, "", false, {}, false, "-odd name"},
        {{"revoke", "--config-dir=d", "x"}, Action::revokeToken, "", false, "d", false, "x"},
        {{"revoke"}, std::nullopt},
        {{"revoke", ""}, std::nullopt},
        {{"revoke", "a", "b"}, std::nullopt},
        {{"set-password", "--keep-devices"}, Action::setPassword, "", false, {}, true},
        {{"--keep-devices", "set-password", "--stdin"}, Action::setPassword, "", true, {}, true},
        {{"clear-password", "--keep-devices"}, std::nullopt},
        {{"tokens", "--keep-devices"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.arguments) {
            joined += "[" + a + "]";
        }
        const auto parsed = parseCommandLine(c.arguments);
        ASSERT_EQ(parsed.has_value(), c.action.has_value()) << joined;
        if (parsed) {
            EXPECT_EQ(parsed->action, *c.action) << joined;
            EXPECT_EQ(parsed->bundlePath, c.bundlePath) << joined;
            EXPECT_EQ(parsed->passwordFromStdin, c.fromStdin) << joined;
            EXPECT_EQ(parsed->configDirectory, c.configDirectory) << joined;
            EXPECT_EQ(parsed->keepDevices, c.keepDevices) << joined;
            EXPECT_EQ(parsed->deviceName, c.deviceName) << joined;
        }
    }
}

} // namespace
} // namespace orv::settings
