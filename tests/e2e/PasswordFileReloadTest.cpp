// A password file replaced while the daemon runs takes effect without a restart.
#include "DaemonHarness.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::HttpResult;
using orv::e2e::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t port = 8190;
constexpr const char* password = "s3cret-Pass";

void writeAtomically(bool passwordEnabled, const fs::path& file) {
    auto config = orv::ApiAuthConfigWriter::makeConfig(passwordEnabled, password);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    auto written = orv::ApiAuthConfigWriter::write(*config, file);
    ASSERT_TRUE(written.has_value()) << written.error().message();
}

bool isUnauthorizedBody(const std::string& body) {
    boost::system::error_code ec;
    const auto json = boost::json::parse(body, ec);
    if (ec || !json.is_object()) {
        return false;
    }
    const auto& object = json.as_object();
    return object.size() == 2 && object.contains("status") && object.at("status") == false &&
           object.contains("error") && object.at("error") == "Unauthorized";
}

TEST(PasswordFileReloadTest, AReplacedPasswordFileGuardsControlPathsWithinASecond) {
    if (auto reason = DaemonProcess::unavailableReason()) {
        GTEST_SKIP() << *reason;
    }
    TemporaryDirectory temp;
    const fs::path configDirectory = temp.path() / "config";
    DaemonOptions options;
    options.environment = {{"ORV_CONFIG_DIR", configDirectory.string()},
                           {"ORV_PORT", std::to_string(port)}};
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", 20s)) << daemon.standardError();

    // No password file: /control paths are not guarded.
    auto unguarded = [&] { return daemon.request("POST", port, "/control/nosuchroute"); };
    EXPECT_EQ(unguarded().status, 404);

    writeAtomically(true, configDirectory / "api-auth.json");
    const auto written = Clock::now();
    HttpResult answer;
    while (Clock::now() - written < 3s) {
        answer = unguarded();
        if (answer.status == 401) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written);
    std::cout << "[ measured ] password file in force " << delay.count()
              << " ms after it was replaced\n";
    ASSERT_EQ(answer.status, 401);
    EXPECT_LE(delay, 1s);
    EXPECT_TRUE(isUnauthorizedBody(answer.body)) << answer.body;

    // The right password passes the guard and reaches the (missing) route.
    EXPECT_EQ(daemon
                  .request("POST", port, "/control/nosuchroute",
                           {std::string("Authorization: Bearer ") + password})
                  .status,
              404);
    EXPECT_EQ(daemon
                  .request("POST", port, "/control/nosuchroute",
                           {std::string("X-ORV-Password: ") + password})
                  .status,
              404);
    EXPECT_EQ(
        daemon
            .request("POST", port, "/control/nosuchroute", {"Authorization: Bearer wrong-password"})
            .status,
        401);
    EXPECT_EQ(daemon.request("GET", port, "/info/status").status, 200);

    // Turning protection off again takes effect the same way.
    writeAtomically(false, configDirectory / "api-auth.json");
    const auto disabled = Clock::now();
    while (Clock::now() - disabled < 3s && unguarded().status != 404) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(unguarded().status, 404);

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(20s), 0);

    const std::vector<std::string> expectedTail{
        "Reloading api-auth.json",      "api-auth.json loaded; API password protection enabled",
        "Reloading api-auth.json",      "api-auth.json loaded; API password protection disabled",
        "Orvane Server daemon stopped",
    };
    auto messages = daemon.logMessages();
    // Every refused request is a line of its own (its client port varies).
    std::erase_if(messages, [](const std::string& line) { return line.starts_with("Refused "); });
    ASSERT_GE(messages.size(), expectedTail.size());
    EXPECT_EQ(
        std::vector<std::string>(messages.end() - static_cast<std::ptrdiff_t>(expectedTail.size()),
                                 messages.end()),
        expectedTail);
}

} // namespace
