// Power actions "only if idle" (`ifIdle`): an action due at once is judged when it is asked
// for (409 "In use"), a delayed one when it falls due (dropped from the list, one line), nobody
// at the screen counts as idle, and only a whole number of seconds is a condition. The routes
// over real sockets with a dry-run executor, hand-moved clocks, and logind's state shown
// through a fake watch.
#include "AwaitSupport.hpp"
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"

#include "control/BatteryStatus.hpp"
#include "control/DelayedPowerDispatcher.hpp"
#include "control/KeepAwakeRoutes.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/PowerRoutes.hpp"
#include "control/SessionPresence.hpp"
#include "platform/ServicesLoop.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using platform::LoginState;
using platform::ScreenSession;

const std::string suspend = "[dry-run] would execute: /usr/bin/systemctl suspend";
const std::string powerOff = "[dry-run] would execute: /sbin/shutdown -h now";
const boost::json::value inUse{{"status", false}, {"error", "In use"}};

class IdleOnlyPowerTest : public ::testing::Test, protected ConsoleSession {
protected:
    void SetUp() override {
        presence->start();
        registerKeepAwakeRoutes(server.app, keepAwake, bridge,
                                std::make_shared<BatteryStatus>(scratch.path() / "none"),
                                dispatcher, log.logger, presence);
        registerPowerRoutes(server.app, dispatcher, bridge, log.logger, presence);
        server.start();
    }
    void TearDown() override {
        server.app.shutdown();
        dispatcher->stop();
        presence->stop();
        loop.shutDown();
    }

    HttpAnswer post(const std::string& path, std::optional<std::string> body = std::nullopt) {
        auto client = server.client();
        return client.request("POST", path, {{"Content-Type", "application/json"}},
                              std::move(body));
    }
    std::vector<PendingPowerAction> pending() {
        auto client = server.client();
        const auto answer = client.request("GET", "/control/power/pending");
        const auto decoded = PendingPowerResponse::fromJSON(answer.json());
        EXPECT_TRUE(decoded.has_value()) << answer.body;
        return decoded ? decoded->pending : std::vector<PendingPowerAction>{};
    }

    // ann at the screen, her desktop reporting idleness: idle for `idle` (zero: in use).
    void showAnn(std::chrono::seconds idle) {
        ScreenSession ann{.id = "c7", .uid = 1000, .user = "ann", .type = "wayland"};
        ann.idleHint = idle > 0s;
        ann.idleSinceMonotonic = std::chrono::duration_cast<std::chrono::microseconds>(
            clocks->now().monotonic - (idle > 0s ? std::chrono::nanoseconds(idle) : 1h));
        watch->show(LoginState{.known = true, .active = ann});
    }
    // ann at the screen, her desktop not reporting idleness.
    void showAnnUnreported() {
        watch->show(LoginState{.known = true,
                               .active = ScreenSession{.id = "c7", .uid = 1000, .user = "ann"}});
    }
    void showNobody() { watch->show(LoginState{.known = true, .active = std::nullopt}); }

    std::shared_ptr<ManualTimekeeper> clocks = std::make_shared<ManualTimekeeper>();
    std::shared_ptr<FakeInhibitors> inhibitors = std::make_shared<FakeInhibitors>();
    std::shared_ptr<FakeSessionWatch> watch = std::make_shared<FakeSessionWatch>();
    platform::ServicesLoop loop{"test.services"};
    std::shared_ptr<SessionPresence> presence = std::make_shared<SessionPresence>(
        log.logger, loop, watch, console, bridge->platform().accounts, clocks);
    std::shared_ptr<DelayedPowerDispatcher> dispatcher = std::make_shared<DelayedPowerDispatcher>(
        log.logger, std::make_shared<MacPowerExecutor>(log.logger, bridge, launcher, true), loop,
        clocks, inhibitors, nullptr, presence);
    std::shared_ptr<KeepAwakeService> keepAwake =
        std::make_shared<KeepAwakeService>(log.logger, bridge, true, loop, launcher, clocks);
    TestServer server;
};

// At once: the verdict is the answer. What asks is logged with its condition, a refusal with
// why; an action that may go is carried out as any other.
TEST_F(IdleOnlyPowerTest, AnActionDueAtOnceIsDeclinedWhileTheComputerIsInUse) {
    struct Case {
        std::string name;
        std::function<void()> show;
        std::string body;
        unsigned status;
        std::string reason; // of the refusal
    };
    const Case cases[] = {
        {"in use", [&] { showAnn(0s); }, R"({"ifIdle":600})", 409, "idle for 0 s, not 600 s"},
        {"idle, not long enough", [&] { showAnn(599s); }, R"({"ifIdle":600})", 409,
         "idle for 599 s, not 600 s"},
        {"idle time unknown", [&] { showAnnUnreported(); }, R"({"ifIdle":0})", 409,
         "ann is at the screen and its desktop does not report idle time"},
        {"idle long enough", [&] { showAnn(600s); }, R"({"ifIdle":600})", 200, ""},
        {"nobody logged in", [&] { showNobody(); }, R"({"ifIdle":600})", 200, ""},
        {"no condition, somebody busy", [&] { showAnn(0s); }, R"({"timeout":0})", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        const auto before = log.count(suspend);
        const auto answer = post("/control/sleep", c.body);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 409) {
            EXPECT_EQ(answer.json(), inUse);
            const auto messages = log.messages();
            ASSERT_GE(messages.size(), 2u);
            EXPECT_TRUE(std::regex_match(
                messages[messages.size() - 2],
                std::regex(R"(Power action sleep requested from \[IPv4\]127\.0\.0\.1:\d+ )"
                           R"(\(only if idle for \d+ s\))")))
                << messages[messages.size() - 2];
            EXPECT_TRUE(std::regex_match(
                messages.back(),
                std::regex(
                    R"(Power action sleep declined for \[IPv4\]127\.0\.0\.1:\d+: in use \()" +
                    std::regex_replace(c.reason, std::regex(R"([()])"), R"(\$&)") + R"(\))")))
                << messages.back();
        } else {
            EXPECT_TRUE(log.waitFor(suspend, before + 1));
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.count(suspend), 3u); // nothing declined ran after all
    EXPECT_TRUE(pending().empty());
}

// Later: the condition travels with the action (the list shows it) and is judged when the
// action falls due; one that finds the computer in use is dropped with one line.
TEST_F(IdleOnlyPowerTest, ADelayedActionIsJudgedWhenItFallsDue) {
    showAnn(0s); // busy now: no matter for an action due later
    ASSERT_EQ(post("/control/shutdown", R"({"timeout":60,"ifIdle":600})").status, 200u);
    ASSERT_EQ(post("/control/sleep", R"({"timeout":120,"ifIdle":600})").status, 200u);
    auto listed = pending();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].ifIdle, 600);

    clocks->advance(60s); // the shutdown falls due with ann still busy
    ASSERT_TRUE(log.waitFor("Declined shutdown (id 1) when it fell due: in use (idle for 0 s, "
                            "not 600 s)"));
    listed = pending();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].action, "sleep");

    showAnn(700s); // she left the computer alone before the sleep falls due
    clocks->advance(60s);
    ASSERT_TRUE(log.waitFor(suspend));
    EXPECT_FALSE(log.contains("Executing shutdown"));
    EXPECT_FALSE(log.contains(powerOff));
    EXPECT_TRUE(pending().empty());

    // Nobody logged in counts as idle.
    showNobody();
    ASSERT_EQ(post("/control/shutdown", R"({"timeout":30,"ifIdle":86400})").status, 200u);
    clocks->advance(30s);
    EXPECT_TRUE(log.waitFor(powerOff));
}

// While an upgrade holds an action back its condition is looked at again at every look: the
// person who came back meanwhile keeps the computer on.
TEST_F(IdleOnlyPowerTest, AnActionHeldBackByAnUpgradeIsJudgedAgainAtEachLook) {
    inhibitors->set({{.what = "shutdown",
                      .who = "apt",
                      .why = "Upgrading packages",
                      .mode = "block",
                      .uid = 0,
                      .pid = 4100}});
    showAnn(900s);
    ASSERT_EQ(post("/control/shutdown", R"({"timeout":10,"ifIdle":600})").status, 200u);
    clocks->advance(10s);
    ASSERT_TRUE(log.waitFor("Delaying shutdown: blocked by apt (Upgrading packages)"));
    showAnn(0s);
    clocks->advance(DelayedPowerDispatcher::inhibitorRetry);
    ASSERT_TRUE(log.waitFor("Declined shutdown (id 1) when it fell due: in use (idle for 0 s, "
                            "not 600 s)"));
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(log.contains(powerOff));
}

// Only a whole number of seconds, 0 or more, is a condition; anything else schedules nothing.
TEST_F(IdleOnlyPowerTest, IfIdleIsAWholeNumberOfSecondsOrTheRequestIsRefused) {
    showNobody();
    const std::pair<std::string, std::optional<std::int64_t>> accepted[] = {
        {R"({"ifIdle":600,"timeout":60})", 600},           {R"({"ifIdle":6e2,"timeout":60})", 600},
        {R"({"ifIdle":600.0,"timeout":60})", 600},         {R"({"ifIdle":0,"timeout":60})", 0},
        {R"({"ifIdle":null,"timeout":60})", std::nullopt},
    };
    for (const auto& [body, condition] : accepted) {
        SCOPED_TRACE(body);
        ASSERT_EQ(post("/control/reboot", body).status, 200u);
        EXPECT_EQ(pending().back().ifIdle, condition);
    }
    const std::pair<std::string, std::string> refused[] = {
        {R"({"ifIdle":"600"})", "Invalid ifIdle"},
        {R"({"ifIdle":600.5})", "Invalid ifIdle"},
        {R"({"ifIdle":-1})", "Invalid ifIdle"},
        {R"({"ifIdle":true,"timeout":60})", "Invalid ifIdle"},
        {R"({"ifIdle":[600]})", "Invalid ifIdle"},
        {R"({"ifIdle":600,"timeout":"60"})", "Invalid timeout"},
        {R"({"ifIdle":600,"force":"yes"})", "Invalid force"},
    };
    for (const auto& [body, text] : refused) {
        SCOPED_TRACE(body);
        const auto answer = post("/control/reboot", body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", text}}));
    }
    EXPECT_EQ(pending().size(), std::size(accepted));
}

// Control info shows who is at the screen, from the same presence.
TEST_F(IdleOnlyPowerTest, ControlInfoShowsWhoIsAtTheScreen) {
    auto client = server.client();
    showAnn(125s);
    const auto info = client.request("GET", "/control/info").json();
    EXPECT_EQ(
        info.at("session"),
        (boost::json::value{
            {"user", "ann"}, {"locked", nullptr}, {"idleSeconds", 125}, {"activeSince", nullptr}}));
    showNobody();
    EXPECT_TRUE(server.client().request("GET", "/control/info").json().at("session").is_null());
}

} // namespace
} // namespace orv::test
