// The daemon binary's start-up, stop and failure sequences as seen from outside: exit status,
// the lines of its dated log file and their order, and which port it serves.
#include "DaemonHarness.hpp"
#include "TextPatterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::TemporaryDirectory;
using orv::e2e::withoutTlsCertificateLines;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto exitTimeout = 20s;

const std::string advertisingDisabledLine = "mDNS advertising disabled (ORV_MDNS_DISABLED=1)";

// Whether `messages` holds `message`.
bool contains(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

const std::vector<std::string> startLines{
    "Orvane Server daemon starting (version 2.0.0)",
    "Daemon directories ready",
    "api-auth.json not found; API password protection disabled",
    "Watching api-auth.json for changes",
};

using orv::test::matchesDigitPattern;

class DaemonLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        configDirectory = temp.path() / "config";
    }

    DaemonOptions options(std::map<std::string, std::string> environment = {}) {
        DaemonOptions result;
        result.environment = std::move(environment);
        result.environment.emplace("ORV_CONFIG_DIR", configDirectory.string());
        return result;
    }

    TemporaryDirectory temp;
    fs::path configDirectory;
};

TEST_F(DaemonLifecycleTest, StopSignalsEndTheDaemonInOrderWithStatusZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        TemporaryDirectory run;
        configDirectory = run.path() / "config"; // does not exist yet: the daemon creates it
        DaemonProcess daemon(run.path(), options({{"ORV_PORT", "8181"}}));
        ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
            << daemon.standardError();

        const auto status = daemon.request("GET", 8181, "/info/status");
        EXPECT_EQ(status.status, 200);
        EXPECT_EQ(status.body, R"({"status":true})");
        EXPECT_TRUE(fs::is_directory(configDirectory));

        daemon.sendSignal(signal);
        const auto exitStatus = daemon.waitForExit(exitTimeout);
        ASSERT_TRUE(exitStatus.has_value()) << "still running after the stop signal";
        EXPECT_EQ(*exitStatus, 0);

        auto expected = startLines;
        expected.push_back("HTTP server listening on 0.0.0.0:8181");
        expected.push_back("HTTP server listening on [::]:8181");
        expected.push_back(advertisingDisabledLine); // the harness turns advertising off
        expected.push_back("Orvane Server daemon stopped");
        const auto messages = daemon.logMessages();
        EXPECT_EQ(withoutTlsCertificateLines(messages), expected);
        // The first start made the machine CA and its certificate, before the server listened.
        ASSERT_GE(messages.size(), startLines.size() + 2);
        EXPECT_TRUE(messages[startLines.size()].starts_with("Made the machine CA for "));
        EXPECT_TRUE(
            messages[startLines.size() + 1].starts_with("Issued the TLS server certificate"));

        // Each line carries the local time in front, in one dated file.
        for (const auto& line : daemon.logLines()) {
            EXPECT_TRUE(matchesDigitPattern(line.substr(0, 22), "[dddd-dd-dd dd:dd:dd] ")) << line;
        }
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(daemon.logDirectory())) {
            EXPECT_TRUE(
                matchesDigitPattern(entry.path().filename().string(), "worker-dddddddd.log"));
            ++files;
        }
        EXPECT_EQ(files, 1u);
    }
}

TEST_F(DaemonLifecycleTest, APortInUseFailsTheStartWithStatusOne) {
    auto opts = options({{"ORV_PORT", "8182"}});
    opts.occupiedPort = 8182;
    DaemonProcess daemon(temp.path(), opts);
    const auto exitStatus = daemon.waitForExit(exitTimeout);
    ASSERT_TRUE(exitStatus.has_value()) << "the daemon kept running on a taken port";
    EXPECT_EQ(*exitStatus, 1);

    const auto messages = withoutTlsCertificateLines(daemon.logMessages());
    ASSERT_EQ(messages.size(), startLines.size() + 1) << ::testing::PrintToString(messages);
    EXPECT_TRUE(std::equal(startLines.begin(), startLines.end(), messages.begin()));
    const std::string prefix = "Failed to start HTTP server: ";
    EXPECT_TRUE(messages.back().starts_with(prefix)) << messages.back();
    EXPECT_GT(messages.back().size(), prefix.size()) << "the error text is missing";
}

TEST_F(DaemonLifecycleTest, PortComesFromTheEnvironmentAndNotFromDotEnvFiles) {
    // ORV_PORT is read before the .env files are loaded, so a value there never counts: the
    // daemon stays on the default port, or on the port of the real environment.
    const fs::path workingDirectory = temp.path() / "cwd";
    fs::create_directories(workingDirectory);
    std::ofstream(workingDirectory / ".env") << "ORV_PORT=6000\nORV_DRY_RUN=1\n";
    std::ofstream(workingDirectory / ".env.development") << "ORV_PORT=6001\n";

    struct Case {
        std::optional<std::string> environmentPort;
        std::uint16_t expectedPort;
        bool warned; // an unusable value is named in a warning right after the first line
    };
    for (const Case& c :
         {Case{std::nullopt, 5154, false}, Case{"7000", 7000, false}, Case{"80a", 5154, true}}) {
        SCOPED_TRACE(c.environmentPort.value_or("unset"));
        TemporaryDirectory run;
        auto opts = options();
        opts.workingDirectory = workingDirectory;
        if (c.environmentPort) {
            opts.environment["ORV_PORT"] = *c.environmentPort;
        }
        DaemonProcess daemon(run.path(), opts);
        ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
            << daemon.standardError();
        const auto messages = daemon.logMessages();
        const auto listening = "HTTP server listening on 0.0.0.0:" + std::to_string(c.expectedPort);
        EXPECT_TRUE(contains(messages, listening)) << ::testing::PrintToString(messages);
        const std::string warning =
            "Warning: ORV_PORT=\"80a\" is not a port (0 to 65535); using 5154";
        EXPECT_EQ(contains(messages, warning), c.warned) << ::testing::PrintToString(messages);
        if (c.warned) {
            ASSERT_GE(messages.size(), 2u);
            EXPECT_EQ(messages[1], warning);
        }
        EXPECT_EQ(daemon.request("GET", c.expectedPort, "/info/version").status, 200);
        EXPECT_EQ(daemon.request("GET", 6000, "/info/version").status, 0);
        EXPECT_EQ(daemon.request("GET", 6001, "/info/version").status, 0);
        daemon.sendSignal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(exitTimeout), 0);
    }
}

// The log names the address and port really in use, also where the command line moved the
// server away from ORV_PORT and every address (and the port advertised follows it too).
TEST_F(DaemonLifecycleTest, TheListeningLineNamesTheAddressAndPortInUse) {
    auto opts = options({{"ORV_PORT", "8183"}});
    opts.arguments = {"serve", "--port", "8184", "--hostname", "127.0.0.1"};
    DaemonProcess daemon(temp.path(), opts);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    const auto messages = daemon.logMessages();
    EXPECT_TRUE(contains(messages, "HTTP server listening on 127.0.0.1:8184"))
        << ::testing::PrintToString(messages);
    EXPECT_FALSE(contains(messages, "HTTP server listening on 0.0.0.0:8183"));
    EXPECT_FALSE(contains(messages, "HTTP server listening on [::]:8184")) << "one address only";
    EXPECT_EQ(daemon.request("GET", 8184, "/info/status").status, 200);
    EXPECT_EQ(daemon.request("GET", 8183, "/info/status").status, 0);
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(exitTimeout), 0);
}

TEST_F(DaemonLifecycleTest, AMalformedCommandLineEndsTheProcessBeforeAnyLogLine) {
    auto opts = options();
    opts.arguments = {"serve", "--no-such-option"};
    DaemonProcess daemon(temp.path(), opts);
    const auto exitStatus = daemon.waitForExit(exitTimeout);
    ASSERT_TRUE(exitStatus.has_value());
    EXPECT_NE(*exitStatus, 0);
    EXPECT_FALSE(daemon.standardError().empty());
    EXPECT_TRUE(daemon.logLines().empty());
}

TEST_F(DaemonLifecycleTest, UnusableConfigurationDirectoryIsLoggedAndTheDaemonServesOn) {
    // A regular file where the configuration directory should be: neither the directory nor a
    // watch on it can be created, and the daemon still serves.
    std::ofstream(temp.path() / "blocker") << "not a directory";
    auto opts = options({{"ORV_PORT", "8185"}});
    opts.environment["ORV_CONFIG_DIR"] = (temp.path() / "blocker" / "config").string();
    DaemonProcess daemon(temp.path(), opts);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    EXPECT_EQ(daemon.request("GET", 8185, "/info/status").status, 200);
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(exitTimeout), 0);

    // The store's own line (third) depends on how it reports an unreachable file; the rest
    // is this sequence's.
    auto messages = withoutTlsCertificateLines(daemon.logMessages());
    ASSERT_EQ(messages.size(), 9u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[2].find("API password protection disabled") != std::string::npos)
        << messages[2];
    messages.erase(messages.begin() + 2);
    const std::vector<std::string> expected{
        "Orvane Server daemon starting (version 2.0.0)",
        "Warning: could not create all daemon directories; logging may fall back to stderr",
        "Failed to create FSEventStream for api-auth.json",
        // Nor can the directory of an administrator's certificate be watched.
        "Warning: cannot watch " + (temp.path() / "blocker" / "config" / "tls").string() +
            " for TLS certificates; a new one is taken at the next restart or SIGHUP",
        "HTTP server listening on 0.0.0.0:8185",
        "HTTP server listening on [::]:8185",
        advertisingDisabledLine,
        "Orvane Server daemon stopped",
    };
    EXPECT_EQ(messages, expected);
}

} // namespace
