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

TEST_F(DaemonConfigEnvironmentTest, DryRunIsReadAfreshOnEveryCall) {
    ::unsetenv(orv::DaemonConfig::dryRunVariable);
    EXPECT_FALSE(orv::DaemonConfig::isDryRunEnabled());
    ::setenv(orv::DaemonConfig::dryRunVariable, "1", 1);
    EXPECT_TRUE(orv::DaemonConfig::isDryRunEnabled());
    ::setenv(orv::DaemonConfig::dryRunVariable, "true", 1);
    EXPECT_FALSE(orv::DaemonConfig::isDryRunEnabled());
}

} // namespace
