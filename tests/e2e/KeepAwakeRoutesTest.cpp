// Keep-awake through the whole daemon: a real test user at a stand-in seat0, the built
// orv-helper started by the daemon through setpriv, a private system bus at the default path
// inside the daemon's mount namespace, and a fake logind that grants inhibitors as polkit does
// to a process outside any session.
#include "DaemonHarness.hpp"
#include "DesktopStandIn.hpp"
#include "SessionFixtures.hpp"
#include "TextPatterns.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <thread>

#ifndef ORV_HELPER_BINARY
#error "ORV_HELPER_BINARY must name the built orv-helper"
#endif

namespace orv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto lineTimeout = 20s;
constexpr std::uint16_t port = 8191;
const std::string jsonType = "Content-Type: application/json";
const std::string ok = R"({"status":true})";

using orv::test::isIsoDateTime;

class KeepAwakeRoutesTest : public UserDesktopTest {
protected:
    DaemonProcess& startDaemon() {
        DaemonOptions options;
        options.environment = {{"ORV_CONFIG_DIR", (desktop->base() / "config").string()},
                               {"ORV_PORT", std::to_string(port)},
                               {"ORV_HELPER_PATH", helper.string()}};
        options.runDirectory = desktop->runDirectory();
        daemon_ = std::make_unique<DaemonProcess>(desktop->base() / "daemon", options);
        EXPECT_TRUE(daemon_->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon_->standardError();
        return *daemon_;
    }

    // A daemon still running stops the normal way, which ends its helper; a helper left over
    // all the same (the daemon failed) is ended by its ID, once it is known to be the test
    // user's, so that the user can be removed.
    void TearDown() override {
        if (!daemon_) {
            return;
        }
        if (!daemon_->waitForExit(0ms)) {
            daemon_->sendSignal(SIGTERM);
            EXPECT_EQ(daemon_->waitForExit(lineTimeout), 0);
        }
        for (const auto& message : daemon_->logMessages()) {
            pid_t pid = 0;
            // It was sent SIGTERM as the daemon stopped; give it a moment to end.
            if (std::sscanf(message.c_str(), "Keep-awake enabled (pid %d)", &pid) == 1 &&
                !helper::test::waitUntil([&] { return processEnded(pid); }, lineTimeout) &&
                processUid(pid) == static_cast<long>(user->uid())) {
                ADD_FAILURE() << "helper " << pid << " outlived the daemon";
                ::kill(pid, SIGKILL);
                helper::test::waitUntil([&] { return processEnded(pid); }, lineTimeout);
            }
        }
        daemon_.reset();
    }

    HttpResult keepAwake(DaemonProcess& daemon, const std::optional<std::string>& body) {
        return daemon.request("POST", port, "/control/keepawake", {jsonType}, body);
    }

    static boost::json::value keepAwakeInfo(DaemonProcess& daemon) {
        const auto answer = daemon.request("GET", port, "/control/info");
        EXPECT_EQ(answer.status, 200) << answer.body;
        boost::system::error_code ec;
        auto json = boost::json::parse(answer.body, ec);
        return ec ? boost::json::value() : json.at("keepAwake");
    }

    // The helper of the last "Keep-awake enabled (pid N)" line.
    static pid_t enabledHelper(const DaemonProcess& daemon) {
        pid_t pid = 0;
        for (const auto& message : daemon.logMessages()) {
            std::sscanf(message.c_str(), "Keep-awake enabled (pid %d)", &pid);
        }
        return pid;
    }

    // The helper runs as the user and holds the idle inhibitor (the fake logind says who).
    void expectHolding(pid_t pid) {
        EXPECT_EQ(processUid(pid), static_cast<long>(user->uid()));
        EXPECT_TRUE(desktop->logind().waitForLine("HELD idle pid=" + std::to_string(pid) +
                                                  " uid=" + std::to_string(user->uid())));
    }
    bool released(pid_t pid) {
        return desktop->logind().waitForLine("RELEASED idle pid=" + std::to_string(pid),
                                             lineTimeout);
    }
    static bool waitUntilEnded(pid_t pid) {
        return helper::test::waitUntil([&] { return processEnded(pid); }, lineTimeout);
    }

    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(KeepAwakeRoutesTest, TheHelperHoldsTheIdleInhibitorUntilItsTimeIsUp) {
    DaemonProcess& daemon = startDaemon();

    const auto asked = std::chrono::steady_clock::now();
    auto answer = keepAwake(daemon, R"({"duration":2})");
    ASSERT_EQ(answer.status, 200) << answer.body << daemon.standardError();
    EXPECT_EQ(answer.body, ok);
    const pid_t first = enabledHelper(daemon);
    ASSERT_GT(first, 0);
    expectHolding(first);
    EXPECT_TRUE(
        desktop->screenSaver().waitForLine("INHIBIT Orvane Server|Remote keep-awake request 42"));
    const auto info = keepAwakeInfo(daemon);
    EXPECT_EQ(info.at("active"), true);
    EXPECT_TRUE(isIsoDateTime(std::string(info.at("expiresAt").as_string()))) << info;

    const std::string disabledLine = "Keep-awake disabled (pid " + std::to_string(first) + ")";
    ASSERT_TRUE(daemon.waitForLogMessage(disabledLine, lineTimeout));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);
    EXPECT_TRUE(released(first));
    EXPECT_TRUE(desktop->screenSaver().waitForLine("UNINHIBIT 42"));
    EXPECT_TRUE(waitUntilEnded(first));
    EXPECT_EQ(keepAwakeInfo(daemon),
              (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));
    // The daemon's timer ended it, not the helper's end: nothing else was logged about it.
    for (const auto& message : daemon.logMessages()) {
        EXPECT_FALSE(message.starts_with("Keep-awake helper ended")) << message;
    }
}

TEST_F(KeepAwakeRoutesTest, RequestsReplaceCancelAndSurviveWhatTheyShould) {
    DaemonProcess& daemon = startDaemon();

    ASSERT_EQ(keepAwake(daemon, std::nullopt).status, 200) << daemon.standardError();
    const pid_t first = enabledHelper(daemon);
    expectHolding(first);

    // A second request ends the first helper before it starts its own.
    ASSERT_EQ(keepAwake(daemon, R"({"duration":600})").status, 200);
    const pid_t second = enabledHelper(daemon);
    ASSERT_NE(second, first);
    expectHolding(second);
    EXPECT_TRUE(released(first));
    EXPECT_TRUE(waitUntilEnded(first));
    const auto messages = daemon.logMessages();
    const auto at = std::find(messages.begin(), messages.end(),
                              "Keep-awake disabled (pid " + std::to_string(first) + ")");
    ASSERT_NE(at, messages.end());
    ASSERT_NE(at + 1, messages.end());
    EXPECT_EQ(*(at + 1), "Keep-awake enabled (pid " + std::to_string(second) + ")");

    // A negative duration is refused and the running helper keeps running.
    const auto refused = keepAwake(daemon, R"({"duration":-5})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"status":false,"error":"Invalid duration"})");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(processEnded(second));
    EXPECT_EQ(keepAwakeInfo(daemon).at("active"), true);

    // Cancel ends it.
    const auto cancelled = daemon.request("POST", port, "/control/keepawake/cancel");
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, ok);
    EXPECT_TRUE(released(second));
    EXPECT_TRUE(waitUntilEnded(second));
    EXPECT_EQ(keepAwakeInfo(daemon).at("active"), false);

    // A helper killed from outside: control info no longer claims keep-awake.
    ASSERT_EQ(keepAwake(daemon, std::nullopt).status, 200);
    const pid_t third = enabledHelper(daemon);
    expectHolding(third);
    ASSERT_EQ(::kill(third, SIGKILL), 0);
    EXPECT_TRUE(daemon.waitForLogMessage(
        "Keep-awake helper ended by itself (pid " + std::to_string(third) + ")", lineTimeout));
    EXPECT_EQ(keepAwakeInfo(daemon),
              (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));

    // The daemon's SIGTERM leaves no helper behind.
    ASSERT_EQ(keepAwake(daemon, std::nullopt).status, 200);
    const pid_t fourth = enabledHelper(daemon);
    expectHolding(fourth);
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(lineTimeout), 0);
    EXPECT_TRUE(released(fourth));
    EXPECT_TRUE(waitUntilEnded(fourth));
    const auto last = daemon.logMessages();
    const auto disabled = std::find(last.begin(), last.end(),
                                    "Keep-awake disabled (pid " + std::to_string(fourth) + ")");
    const auto stopped = std::find(last.begin(), last.end(), "Orvane Server daemon stopped");
    EXPECT_LT(disabled, stopped);
    EXPECT_NE(stopped, last.end());
}

// A helper that can hold neither inhibitor ends at once: the request fails instead of
// reporting a keep-awake that nothing holds.
TEST_F(KeepAwakeRoutesTest, AHelperThatCannotHoldAnythingFailsTheRequest) {
    desktop->setSwitch("refuse-inhibit-idle", true);
    desktop->setSwitch("refuse-screensaver-inhibit", true);
    DaemonProcess& daemon = startDaemon();

    const auto answer = keepAwake(daemon, R"({"duration":60})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"status":false,"error":"Keep awake failed"})");
    bool ended = false;
    for (const auto& message : daemon.logMessages()) {
        pid_t pid = 0;
        ended =
            ended || std::sscanf(message.c_str(),
                                 "Keep-awake helper ended right after start (pid %d)", &pid) == 1;
        EXPECT_FALSE(message.starts_with("Keep-awake enabled")) << message;
    }
    EXPECT_TRUE(ended) << ::testing::PrintToString(daemon.logMessages());
    EXPECT_EQ(keepAwakeInfo(daemon).at("active"), false);

    // Once the desktop lets it, the next request works.
    desktop->setSwitch("refuse-screensaver-inhibit", false);
    EXPECT_EQ(keepAwake(daemon, std::nullopt).status, 200);
    EXPECT_EQ(keepAwakeInfo(daemon).at("active"), true);
}

} // namespace
} // namespace orv::e2e
