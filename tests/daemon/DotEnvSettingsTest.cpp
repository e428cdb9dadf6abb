// The daemon's two settings against the framework's .env loading: creating the application
// loads the files, so ORV_DRY_RUN from a file counts (it is read afterwards) unless the real
// environment already sets it.
#include "core/DaemonConfig.hpp"
#include "http/Application.hpp"
#include "http/Environment.hpp"

#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class DotEnvSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        fs::current_path(directory);
        ::unsetenv("ORV_DRY_RUN");
        ::unsetenv("ORV_PORT");
        ::unsetenv("ORV_ENV");
    }
    void TearDown() override {
        fs::current_path(previous);
        ::unsetenv("ORV_DRY_RUN");
        ::unsetenv("ORV_PORT");
    }

    orv::test::TemporaryDirectory scratch{"orv-dotenv"};
    const fs::path& directory = scratch.path();
    fs::path previous;
};

TEST_F(DotEnvSettingsTest, DryRunFromADotEnvFileTakesEffectUnlessAlreadySet) {
    std::ofstream(directory / ".env") << "ORV_DRY_RUN=1\n";
    EXPECT_FALSE(orv::DaemonConfig::isDryRunEnabled());
    orv::http::Application app(orv::http::Environment("development"));
    EXPECT_TRUE(orv::DaemonConfig::isDryRunEnabled());
}

TEST_F(DotEnvSettingsTest, TheRealEnvironmentWinsOverADotEnvFile) {
    std::ofstream(directory / ".env") << "ORV_DRY_RUN=1\n";
    ::setenv("ORV_DRY_RUN", "0", 1);
    orv::http::Application app(orv::http::Environment("development"));
    EXPECT_FALSE(orv::DaemonConfig::isDryRunEnabled());
}

TEST_F(DotEnvSettingsTest, ThePortIsResolvedBeforeTheFilesAreLoaded) {
    std::ofstream(directory / ".env") << "ORV_PORT=6000\n";
    const auto port = orv::DaemonConfig::resolvePort(5154); // the daemon's order
    orv::http::Application app(orv::http::Environment("development"));
    EXPECT_EQ(port, 5154);
    // The file did load; the port had simply been settled already.
    EXPECT_EQ(orv::DaemonConfig::resolvePort(5154), 6000);
}

TEST_F(DotEnvSettingsTest, TheEnvironmentNameSelectsItsOwnFileFirst) {
    std::ofstream(directory / ".env.production") << "ORV_DRY_RUN=1\n";
    std::ofstream(directory / ".env") << "ORV_DRY_RUN=0\n";
    orv::http::Application app(orv::http::Environment("production"));
    EXPECT_TRUE(orv::DaemonConfig::isDryRunEnabled());
}

} // namespace
