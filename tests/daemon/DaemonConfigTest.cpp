#include "core/DaemonConfig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using orv::DaemonConfig::parseDryRun;
using orv::DaemonConfig::parsePort;

struct PortCase {
    std::string text;
    std::optional<std::uint16_t> expected;
};

TEST(DaemonConfigTest, PortTextsAreParsedExactlyOrRejected) {
    const PortCase cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"-000", 0},
        {"65535", 65535},
        {"1", 1},
        {"08080", 8080},
        {"0000000000000000000000008080", 8080},
        {"-1", std::nullopt},
        {"-8080", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {" 8080", std::nullopt},
        {"8080 ", std::nullopt},
        {"80 80", std::nullopt},
        {"80a", std::nullopt},
        {"0x50", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--0", std::nullopt},
        {"8080\n", std::nullopt},
        {"\xd9\xa1", std::nullopt}, // ARABIC-INDIC DIGIT ONE is not an ASCII digit
        {"8.0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePort(c.text), c.expected) << "ORV_PORT=\"" << c.text << "\"";
    }
}

TEST(DaemonConfigTest, DryRunIsOnOnlyForExactlyOne) {
    EXPECT_TRUE(parseDryRun("1"));
    for (const char* text : {"", "0", "true", "yes", "TRUE", " 1", "1 ", "01", "+1", "11", "1\n"}) {
        EXPECT_FALSE(parseDryRun(text)) << "ORV_DRY_RUN=\"" << text << "\"";
    }
}

// The environment-reading forms: unset and unusable values fall back to the
// default, and the dry-run flag is read afresh on each call.
class DaemonConfigEnvironmentTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv(orv::DaemonConfig::portVariable);
        ::unsetenv(orv::DaemonConfig::dryRunVariable);
    }
};

TEST_F(DaemonConfigEnvironmentTest, PortComesFromTheEnvironmentOrTheFallback) {
    ::unsetenv(orv::DaemonConfig::portVariable);
    EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), 5154);
    ::setenv(orv::DaemonConfig::portVariable, "", 1);
    EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), 5154);
    ::setenv(orv::DaemonConfig::portVariable, "-1", 1);
    EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), 5154);
    ::setenv(orv::DaemonConfig::portVariable, "+8080", 1);
    EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), 8080);
    ::setenv(orv::DaemonConfig::portVariable, "-0", 1);
    EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), 0);
}

// An unusable ORV_PORT keeps the default with one warning that shows the value; an unset or
// empty one is simply the default.
TEST_F(DaemonConfigEnvironmentTest, AnUnusablePortIsNamedInOneWarning) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {std::nullopt, 5154, std::nullopt},
        {"", 5154, std::nullopt},
        {"8080", 8080, std::nullopt},
        {"0", 0, std::nullopt},
        {"http", 5154, "Warning: ORV_PORT=\"http\" is not a port (0 to 65535); using 5154"},
        {"65536", 5154, "Warning: ORV_PORT=\"65536\" is not a port (0 to 65535); using 5154"},
        {" 8080", 5154, "Warning: ORV_PORT=\" 8080\" is not a port (0 to 65535); using 5154"},
        // A value cannot break the log line or pass off as something else.
        {"80\n[2026-01-01 00:00:00] forged", 5154,
         "Warning: ORV_PORT=\"80\\x0a[2026-01-01 00:00:00] forged\" is not a port (0 to 65535); "
         "using 5154"},
        {"\"80\"", 5154,
         "Warning: ORV_PORT=\"\\x2280\\x22\" is not a port (0 to 65535); using 5154"},
        {std::string(100, '9'), 5154,
         "Warning: ORV_PORT=\"" + std::string(64, '9') +
             "\"… is not a port (0 to 65535); using 5154"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value) {
            ::setenv(orv::DaemonConfig::portVariable, c.value->c_str(), 1);
        } else {
            ::unsetenv(orv::DaemonConfig::portVariable);
        }
        const auto setting = orv::DaemonConfig::readPortSetting(5154);
        EXPECT_EQ(setting.port, c.port);
        EXPECT_EQ(setting.warning, c.warning);
        EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), c.port);
    }
}

TEST_F(DaemonConfigEnvironmentTest, DryRunIsReadAfreshOnEveryCall) {
    ::unsetenv(orv::DaemonConfig::dryRunVariable);
    EXPECT_FALSE(orv::DaemonConfig::isDryRunEnabled());
    ::setenv(orv::DaemonConfig::dryRunVariable, "1", 1);
    EXPECT_TRUE(orv::DaemonConfig::isDryRunEnabled());
    ::setenv(orv::DaemonConfig::dryRunVariable, "true", 1);
    EXPECT_FALSE(orv::DaemonConfig::isDryRunEnabled());
}

} // namespace
