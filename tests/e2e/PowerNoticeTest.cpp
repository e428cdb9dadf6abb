// The notice of a scheduled power action, end to end: the built daemon (dry-run) starts the
// built orv-helper as a real test user logged in at a stand-in seat0, and the notice appears
// at a real notification server (dunst on that user's session bus, drawing on a private Xvfb
// display). Read back and acted upon with dunstctl, as the person at the screen would: Cancel
// cancels the daemon's pending action; a cancel through the API replaces the notice with one
// that says so and closes by itself.
#include "DaemonHarness.hpp"
#include "NoticeDesktopTest.hpp"
#include "SessionFixtures.hpp"

#include <gtest/gtest.h>

#include <thread>

#ifndef ORV_HELPER_BINARY
#error "ORV_HELPER_BINARY must name the built orv-helper"
#endif

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto lineTimeout = 20s;
constexpr std::uint16_t port = 8194;
const std::string jsonType = "Content-Type: application/json";

class PowerNoticeTest : public NoticeDesktopTest {
protected:
    void SetUp() override {
        NoticeDesktopTest::SetUp();
        if (setUpStopped())
            return;
        auto options = daemonOptions(port);
        options.environment["ORV_DRY_RUN"] = "1";
        startDaemon(options, "HTTP server listening", startTimeout);
    }

    HttpResult request(const std::string& method, const std::string& path,
                       const std::optional<std::string>& body = std::nullopt) {
        return daemon->request(method, port, path, {jsonType}, body);
    }

    std::string pendingBody() { return request("GET", "/control/power/pending").body; }
};

TEST_F(PowerNoticeTest, CancelOnTheNoticeCancelsThePendingAction) {
    ASSERT_EQ(request("POST", "/control/shutdown", R"({"timeout":300})").status, 200);
    ASSERT_TRUE(server->waitUntilDisplayed(1, 30s)) << daemon->standardError();
    EXPECT_NE(pendingBody().find(R"("action":"shutdown")"), std::string::npos);

    ASSERT_EQ(server->tool({"action", "0"}).exitCode, 0);
    ASSERT_TRUE(
        daemon->waitForLogMessage("Cancelled shutdown (id 1) from the desktop", lineTimeout))
        << daemon->standardError();
    EXPECT_EQ(pendingBody(), R"({"status":true,"pending":[]})");
    EXPECT_TRUE(server->waitUntilDisplayed(0));
    const std::string record = server->history();
    EXPECT_NE(record.find("critical|Shutdown in 5 minutes — requested from 127.0.0.1|Choose "
                          "Cancel to keep the computer on."),
              std::string::npos)
        << record;
}

TEST_F(PowerNoticeTest, ACancelThroughTheApiReplacesTheNoticeWithOneThatSaysSo) {
    ASSERT_EQ(request("POST", "/control/reboot", R"({"timeout":120})").status, 200);
    ASSERT_TRUE(server->waitUntilDisplayed(1, 30s)) << daemon->standardError();
    const auto cancelled = request("POST", "/control/power/cancel");
    ASSERT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, R"({"status":true,"cancelled":1})");

    // Replaced in place (never two at once), and gone by itself after its 10 s.
    const auto asked = std::chrono::steady_clock::now();
    bool two = false;
    std::string record;
    const bool closed = orv::test::waitUntil(
        [&] {
            const int shown = server->displayed();
            two = two || shown > 1;
            record = server->history();
            return shown == 0 && record.find("Reboot cancelled") != std::string::npos;
        },
        40s);
    ASSERT_TRUE(closed) << record << daemon->standardError();
    EXPECT_FALSE(two);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 8s);
    EXPECT_NE(record.find("critical|Reboot cancelled|The reboot requested from 127.0.0.1 will "
                          "not happen."),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("Reboot in 2 minutes"), std::string::npos)
        << "the first notice was closed instead of replaced: " << record;
    const auto messages = daemon->logMessages();
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& m) { return m.starts_with("Could not announce"); }),
        0);
}

} // namespace
} // namespace orv::e2e
