// Scheduled power actions beyond their timing: the wait for another program's inhibitor (an
// upgrade), the notices at the screen that announce them and let the person there cancel, and
// the routes that list and cancel them. The dispatcher runs on a real services loop with a
// dry-run executor, hand-moved clocks, fake inhibitors and a fake launcher that plays the
// notify helper; ann (user 1000) is at the console.
#include "AwaitSupport.hpp"
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"

#include "control/BatteryStatus.hpp"
#include "control/DelayedPowerDispatcher.hpp"
#include "control/KeepAwakeRoutes.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/PowerNotices.hpp"
#include "control/PowerRoutes.hpp"
#include "platform/ServicesLoop.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Inhibitor;

const std::string asker = "[IPv4]192.168.1.20:52344";

const Inhibitor upgrade{.what = "shutdown:sleep",
                        .who = "apt",
                        .why = "Upgrading packages",
                        .mode = "block",
                        .uid = 0,
                        .pid = 4100};

// Polls until `condition` holds; false after a generous time.
bool eventually(const std::function<bool()>& condition) {
    return waitUntil(condition, 20s, 5ms);
}

class ScheduledPowerTest : public ::testing::Test, protected ConsoleSession {
protected:
    void SetUp() override {
        std::ofstream(helper) << "#!/bin/sh\n";
        fs::permissions(helper, fs::perms::owner_all);
    }

    // A dispatcher with inhibitors to wait for and notices shown through the fake launcher.
    std::shared_ptr<DelayedPowerDispatcher> makeDispatcher(bool notices = true) {
        return std::make_shared<DelayedPowerDispatcher>(
            log.logger, std::make_shared<MacPowerExecutor>(log.logger, bridge, launcher, true),
            loop, clocks, inhibitors, notices ? bridge : nullptr);
    }

    // Schedules as a route does, and lets the action go once "answered".
    std::uint64_t schedule(DelayedPowerDispatcher& dispatcher, PowerAction action,
                           std::int64_t delay, bool force = false) {
        auto scheduled = awaitResult(dispatcher.schedule(action, delay, asker, force));
        EXPECT_TRUE(scheduled.has_value());
        if (!scheduled)
            return 0;
        dispatcher.release(scheduled->id);
        return scheduled->id;
    }

    std::vector<std::uint64_t> pendingIds(DelayedPowerDispatcher& dispatcher) {
        std::vector<std::uint64_t> ids;
        for (const auto& action : awaitResult(dispatcher.pending()))
            ids.push_back(action.id);
        return ids;
    }

    // The helper's words after its path of every notify helper started so far.
    std::vector<std::vector<std::string>> notifyRuns() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& request : launcher.requests()) {
            const auto at = std::find(request.arguments.begin(), request.arguments.end(), helper);
            if (at != request.arguments.end() && std::next(at) != request.arguments.end() &&
                *std::next(at) == "notify")
                runs.emplace_back(std::next(at), request.arguments.end());
        }
        return runs;
    }
    bool waitForNotifyRuns(std::size_t count) {
        return eventually([&] { return notifyRuns().size() >= count; });
    }
    // The notify helper that runs now (it is the latest one started).
    pid_t runningHelper() {
        pid_t pid = 0;
        eventually([&] {
            const auto running = launcher.runningProcesses();
            pid = running.empty() ? 0 : running.back();
            return pid != 0;
        });
        return pid;
    }
    bool signalled(pid_t pid, int signal) const {
        const auto sent = launcher.signals();
        return std::find(sent.begin(), sent.end(), std::make_pair(pid, signal)) != sent.end();
    }

    static std::vector<std::string> notify(const std::string& title, const std::string& body,
                                           int timeout, std::optional<int> replaces = {}) {
        std::vector<std::string> words{
            "notify", "--title", title, "--body", body, "--timeout", std::to_string(timeout)};
        if (replaces) {
            words.push_back("--replaces");
            words.push_back(std::to_string(*replaces));
        }
        return words;
    }

    std::shared_ptr<ManualTimekeeper> clocks = std::make_shared<ManualTimekeeper>();
    std::shared_ptr<FakeInhibitors> inhibitors = std::make_shared<FakeInhibitors>();
    platform::ServicesLoop loop{"test.services"};
};

// ---------------------------------------------------------------------------------------------
// The wait for an upgrade.

// A block on shutdown holds back shutdown (and not the lock behind it, or an action forced
// past it); the holders are named once, asked for again every 10 s, and the action runs once
// they have gone. What keep-awake holds (idle) and mere delays hold nothing back.
TEST_F(ScheduledPowerTest, ABlockOnShutdownHoldsItBackUntilItGoes) {
    inhibitors->set({upgrade,
                     {.what = "idle",
                      .who = "Orvane Server",
                      .why = "Remote keep-awake request",
                      .mode = "block",
                      .uid = 1000,
                      .pid = 4200},
                     {.what = "shutdown",
                      .who = "Unattended Upgrades Shutdown",
                      .why = "Stop ongoing upgrades",
                      .mode = "delay",
                      .uid = 0,
                      .pid = 4300}});
    const auto dispatcher = makeDispatcher(false);
    const auto shutdown = schedule(*dispatcher, PowerAction::shutdown, 0);
    schedule(*dispatcher, PowerAction::lock, 5);
    ASSERT_TRUE(log.waitFor("Delaying shutdown: blocked by apt (Upgrading packages)"));
    EXPECT_EQ(pendingIds(*dispatcher), (std::vector<std::uint64_t>{shutdown, shutdown + 1}));

    // Others run in due order meanwhile, and a forced one does not wait.
    clocks->advance(5s);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: orv-helper lock"));
    schedule(*dispatcher, PowerAction::reboot, 0, true);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -r now"));
    EXPECT_FALSE(log.contains("Delaying reboot: blocked by apt (Upgrading packages)"));
    EXPECT_FALSE(log.contains("Executing shutdown"));
    EXPECT_EQ(pendingIds(*dispatcher), std::vector<std::uint64_t>{shutdown});

    // Asked again every 10 s; the same holder is not named again.
    const auto asked = inhibitors->asked();
    clocks->advance(5s);
    ASSERT_TRUE(eventually([&] { return inhibitors->asked() == asked + 1; }));
    clocks->advance(10s);
    ASSERT_TRUE(eventually([&] { return inhibitors->asked() == asked + 2; }));
    EXPECT_EQ(log.count("Delaying shutdown: blocked by apt (Upgrading packages)"), 1u);
    EXPECT_FALSE(log.contains("Executing shutdown"));

    inhibitors->set({});
    clocks->advance(1us, true); // the wobble between two readings of the clocks
    clocks->advance(10s);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -h now"));
    EXPECT_TRUE(pendingIds(*dispatcher).empty());
    EXPECT_TRUE(log.contains("Executing shutdown")) << "late for the upgrade, not asleep";
    // In order: the wait, then the action.
    const auto messages = log.messages();
    EXPECT_LT(std::find(messages.begin(), messages.end(),
                        "Delaying shutdown: blocked by apt (Upgrading packages)"),
              std::find(messages.begin(), messages.end(), "Executing shutdown"));
}

// The next look is 10 s after the question, however long the answer took: a bus that takes
// 3 s to answer does not stretch the wait to 13 s.
TEST_F(ScheduledPowerTest, TheNextLookIsCountedFromTheQuestion) {
    inhibitors->set({upgrade});
    inhibitors->whileAnswering([this] { clocks->advance(3s); });
    const auto dispatcher = makeDispatcher(false);
    schedule(*dispatcher, PowerAction::shutdown, 0);
    ASSERT_TRUE(log.waitFor("Delaying shutdown: blocked by apt (Upgrading packages)"));
    const auto asked = inhibitors->asked();
    clocks->advance(7s);
    EXPECT_TRUE(eventually([&] { return inhibitors->asked() == asked + 1; }));
}

// Held back, the action stays a pending one like any other: it can be cancelled, and then
// never runs.
TEST_F(ScheduledPowerTest, AHeldBackActionCanBeCancelled) {
    inhibitors->set({upgrade});
    const auto dispatcher = makeDispatcher(false);
    const auto sleep = schedule(*dispatcher, PowerAction::sleep, 0);
    ASSERT_TRUE(log.waitFor("Delaying sleep: blocked by apt (Upgrading packages)"));
    EXPECT_EQ(awaitResult(dispatcher->cancel(sleep, "at the request of me")).size(), 1u);
    inhibitors->set({});
    clocks->advance(1min);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.contains("Executing sleep"));
    EXPECT_TRUE(
        log.contains("Cancelled sleep (id " + std::to_string(sleep) + ") at the request of me"));
}

// Half an hour at most: then the action is carried out regardless, with a line that says so.
// A change of holders meanwhile is named again.
TEST_F(ScheduledPowerTest, AfterHalfAnHourTheActionIsCarriedOutRegardless) {
    inhibitors->set({upgrade});
    const auto dispatcher = makeDispatcher(false);
    schedule(*dispatcher, PowerAction::reboot, 0);
    ASSERT_TRUE(log.waitFor("Delaying reboot: blocked by apt (Upgrading packages)"));
    const Inhibitor backup{.what = "shutdown",
                           .who = "backup",
                           .why = "Nightly copy",
                           .mode = "block",
                           .uid = 0,
                           .pid = 4400};
    inhibitors->set({upgrade, backup});
    clocks->advance(10s);
    ASSERT_TRUE(
        log.waitFor("Delaying reboot: blocked by apt (Upgrading packages), backup (Nightly copy)"));

    const auto asked = inhibitors->asked();
    clocks->advance(29min);
    ASSERT_TRUE(eventually([&] { return inhibitors->asked() > asked; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(log.contains("Executing reboot")) << "gave up before half an hour";
    clocks->advance(50s);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -r now"));
    EXPECT_TRUE(log.contains("Carrying out reboot after waiting 30 min: still blocked by apt "
                             "(Upgrading packages), backup (Nightly copy)"));
}

// Nothing to ask (no system bus, no logind): one line, and the action goes ahead.
TEST_F(ScheduledPowerTest, InhibitorsThatCannotBeAskedForHoldNothingBack) {
    inhibitors->fail("Failed to connect to the system bus: No such file or directory");
    const auto dispatcher = makeDispatcher(false);
    schedule(*dispatcher, PowerAction::shutdown, 0);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -h now"));
    const auto messages = log.messages();
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{
                  "Could not check inhibitors before shutdown: Failed to connect to the system "
                  "bus: No such file or directory; going ahead",
                  "Executing shutdown", "[dry-run] would execute: /sbin/shutdown -h now"}));
}

// ---------------------------------------------------------------------------------------------
// Notices at the screen.

// Announced as soon as it is scheduled, and cancelled by the person at the screen: the helper
// ends with its cancel status, and the action is gone.
TEST_F(ScheduledPowerTest, ThePersonAtTheScreenCancelsTheAction) {
    const auto dispatcher = makeDispatcher();
    const auto id = schedule(*dispatcher, PowerAction::shutdown, 300);
    ASSERT_TRUE(waitForNotifyRuns(1));
    EXPECT_EQ(notifyRuns().front(), notify("Shutdown in 5 minutes — requested from 192.168.1.20",
                                           "Choose Cancel to keep the computer on.", 305));
    const pid_t shown = runningHelper();
    ASSERT_TRUE(launcher.print(shown, "17\n"));
    ASSERT_TRUE(launcher.finish(shown, FakeLauncher::exited(3)));
    ASSERT_TRUE(log.waitFor("Cancelled shutdown (id " + std::to_string(id) + ") from the desktop"));
    EXPECT_TRUE(pendingIds(*dispatcher).empty());
    clocks->advance(10min);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.contains("Executing shutdown"));
    EXPECT_EQ(notifyRuns().size(), 1u) << "the helper closed its notice: nothing to withdraw";
}

// A minute before it is due the notice is shown again in place: the first helper is ended
// first, then the next one replaces its notice. When the action runs, a short notice replaces
// that one.
TEST_F(ScheduledPowerTest, AMinuteBeforeTheNoticeIsShownAgainInPlace) {
    const auto dispatcher = makeDispatcher();
    schedule(*dispatcher, PowerAction::reboot, 600);
    ASSERT_TRUE(waitForNotifyRuns(1));
    const pid_t first = runningHelper();
    ASSERT_TRUE(launcher.print(first, "17\n"));
    clocks->advance(539s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notifyRuns().size(), 1u);
    EXPECT_FALSE(signalled(first, SIGTERM));

    clocks->advance(1s);
    ASSERT_TRUE(waitForNotifyRuns(2));
    EXPECT_TRUE(signalled(first, SIGTERM))
        << "the first helper must go before the notice is replaced";
    EXPECT_EQ(notifyRuns()[1], notify("Reboot in 1 minute — requested from 192.168.1.20",
                                      "Choose Cancel to keep the computer running.", 65, 17));
    const pid_t second = runningHelper();
    ASSERT_NE(second, first);
    ASSERT_TRUE(launcher.print(second, "17\n"));

    clocks->advance(60s);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -r now"));
    ASSERT_TRUE(waitForNotifyRuns(3));
    EXPECT_TRUE(signalled(second, SIGTERM));
    EXPECT_EQ(notifyRuns()[2], notify("Reboot now", "Requested from 192.168.1.20.", 5, 17));
    // Its output is nobody's business: it is not handed over.
    EXPECT_EQ(launcher.requests().back().standardOutput, platform::ProcessRequest::Stream::discard);
}

// Cancelled otherwise (the API, the daemon's stop), the notice says so and goes by itself.
TEST_F(ScheduledPowerTest, ACancelledActionsNoticeSaysSo) {
    const auto dispatcher = makeDispatcher();
    const auto id = schedule(*dispatcher, PowerAction::sleep, 60);
    ASSERT_TRUE(waitForNotifyRuns(1));
    EXPECT_EQ(notifyRuns()[0], notify("Sleep in 1 minute — requested from 192.168.1.20",
                                      "Choose Cancel to keep the computer awake.", 65));
    const pid_t shown = runningHelper();
    ASSERT_TRUE(launcher.print(shown, "5\n"));
    awaitResult(dispatcher->cancel(id, "at the request of [IPv4]10.0.0.2:4000"));
    ASSERT_TRUE(waitForNotifyRuns(2));
    EXPECT_TRUE(signalled(shown, SIGTERM));
    EXPECT_EQ(
        notifyRuns()[1],
        notify("Sleep cancelled", "The sleep requested from 192.168.1.20 will not happen.", 10, 5));

    // The daemon stops: the same, at once.
    schedule(*dispatcher, PowerAction::lock, 3 * 3600);
    ASSERT_TRUE(waitForNotifyRuns(3));
    EXPECT_EQ(notifyRuns()[2], notify("Lock in 3 hours — requested from 192.168.1.20",
                                      "Choose Cancel to keep the screen unlocked.", 3 * 3600 + 5));
    const pid_t lock = runningHelper();
    ASSERT_TRUE(launcher.print(lock, "6\n"));
    loop.runAndWait([&] { dispatcher->stop(); });
    ASSERT_TRUE(waitForNotifyRuns(4));
    EXPECT_TRUE(signalled(lock, SIGTERM));
    EXPECT_EQ(
        notifyRuns()[3],
        notify("Lock cancelled", "The lock requested from 192.168.1.20 will not happen.", 10, 6));
}

// Not announced: actions due in less than 10 s. Not shown: nobody at the screen, no
// notification server, a helper that fails; each is one line for the action, which goes ahead.
// A notice dismissed at the screen is shown again a minute before.
TEST_F(ScheduledPowerTest, WhatCannotBeAnnouncedIsOneLineAndTheActionGoesAhead) {
    const auto dispatcher = makeDispatcher();
    schedule(*dispatcher, PowerAction::shutdown, 9);
    clocks->advance(9s);
    ASSERT_TRUE(log.waitFor("Executing shutdown"));
    EXPECT_TRUE(notifyRuns().empty());

    console->set(std::nullopt);
    const auto nobody = schedule(*dispatcher, PowerAction::reboot, 30);
    ASSERT_TRUE(log.waitFor("Could not announce reboot (id " + std::to_string(nobody) +
                            ") at the screen: nobody is logged in"));
    clocks->advance(30s);
    ASSERT_TRUE(log.waitFor("Executing reboot"));
    EXPECT_TRUE(notifyRuns().empty());
    console->set(platform::ConsoleUser{1000, {}});

    struct Case {
        std::string name;
        platform::ProcessOutcome outcome;
        std::optional<std::string> line; // none: nothing is logged
    };
    const Case cases[] = {
        {"no notification server", FakeLauncher::exited(69), "no notification server"},
        {"the helper fails", FakeLauncher::exited(1), "orv-helper notify failed with status 1"},
        {"the helper cannot start",
         std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
         "orv-helper could not be started: No such file or directory"},
        {"dismissed at the screen", FakeLauncher::exited(0), std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto runs = notifyRuns().size();
        const auto id = schedule(*dispatcher, PowerAction::sleep, 200);
        ASSERT_TRUE(waitForNotifyRuns(runs + 1));
        const pid_t first = runningHelper();
        ASSERT_TRUE(launcher.print(first, "40\n"));
        ASSERT_TRUE(launcher.finish(first, c.outcome));
        // The reminder is tried all the same, and fails the same way.
        clocks->advance(140s);
        ASSERT_TRUE(waitForNotifyRuns(runs + 2));
        EXPECT_EQ(notifyRuns().back(), notify("Sleep in 1 minute — requested from 192.168.1.20",
                                              "Choose Cancel to keep the computer awake.", 65, 40));
        ASSERT_TRUE(launcher.finish(runningHelper(), c.outcome));
        clocks->advance(60s);
        ASSERT_TRUE(log.waitFor("Executing sleep", i + 1));
        const std::string prefix =
            "Could not announce sleep (id " + std::to_string(id) + ") at the screen: ";
        if (c.line) {
            EXPECT_EQ(log.count(prefix + *c.line), 1u);
        }
        const auto messages = log.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.starts_with(prefix); }),
                  c.line ? 1 : 0);
    }
}

TEST(PowerNoticeTexts, DelaysAndAddressesAsTheNoticeSaysThem) {
    const std::pair<std::chrono::seconds, std::string> delays[] = {
        {1s, "1 second"},    {10s, "10 seconds"},
        {59s, "59 seconds"}, {60s, "1 minute"},
        {89s, "1 minute"},   {90s, "2 minutes"},
        {300s, "5 minutes"}, {3599s, "1 hour"},
        {3600s, "1 hour"},   {5400s, "1 hour 30 minutes"},
        {7200s, "2 hours"},  {47h, "47 hours"},
        {48h, "2 days"},     {49h + 40min, "2 days 2 hours"},
    };
    for (const auto& [delay, text] : delays)
        EXPECT_EQ(PowerNotices::spokenDelay(delay), text) << delay.count();
    const std::pair<std::string, std::string> clients[] = {
        {"[IPv4]192.168.1.20:52344", "192.168.1.20"},
        {"[IPv6]fe80::1:4000", "fe80::1"},
        {"[IPv6]::ffff:10.0.0.1:80", "::ffff:10.0.0.1"},
        {"unknown", "unknown"},
    };
    for (const auto& [client, address] : clients)
        EXPECT_EQ(PowerNotices::requesterAddress(client), address);
}

// ---------------------------------------------------------------------------------------------
// The routes.

class ScheduledPowerRoutesTest : public ScheduledPowerTest {
protected:
    void SetUp() override {
        ScheduledPowerTest::SetUp();
        registerKeepAwakeRoutes(server.app, keepAwake, bridge,
                                std::make_shared<BatteryStatus>(scratch.path() / "none"),
                                dispatcher, log.logger);
        registerPowerRoutes(server.app, dispatcher, bridge, log.logger);
        server.start();
    }

    HttpAnswer request(const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt) {
        auto client = server.client();
        return client.request(method, path, {{"Content-Type", "application/json"}},
                              std::move(body));
    }
    HttpAnswer post(const std::string& path, std::optional<std::string> body = std::nullopt) {
        return request("POST", path, std::move(body));
    }

    std::shared_ptr<DelayedPowerDispatcher> dispatcher = makeDispatcher(false);
    std::shared_ptr<KeepAwakeService> keepAwake =
        std::make_shared<KeepAwakeService>(log.logger, bridge, true, loop, launcher, clocks);
    TestServer server;
};

TEST_F(ScheduledPowerRoutesTest, PendingActionsAreListedInDueOrderAndCancelled) {
    const auto notFound = boost::json::value{{"status", false}, {"error", "Not Found"}};
    EXPECT_EQ(request("GET", "/control/power/pending").json(),
              (boost::json::value{{"status", true}, {"pending", boost::json::array{}}}));
    EXPECT_TRUE(request("GET", "/control/info").json().at("pendingPower").is_null());

    ASSERT_EQ(post("/control/reboot", R"({"timeout":600})").status, 200u);
    ASSERT_EQ(post("/control/shutdown", R"({"timeout":60})").status, 200u);
    ASSERT_EQ(post("/control/lock", R"({"timeout":60})").status, 200u);
    const auto listed = request("GET", "/control/power/pending");
    EXPECT_EQ(listed.status, 200u);
    const auto decoded = PendingPowerResponse::fromJSON(listed.json());
    ASSERT_TRUE(decoded.has_value()) << listed.body;
    ASSERT_EQ(decoded->pending.size(), 3u);
    const auto& first = decoded->pending[0];
    EXPECT_EQ((std::vector<std::pair<std::int64_t, std::string>>{
                  {decoded->pending[0].id, decoded->pending[0].action},
                  {decoded->pending[1].id, decoded->pending[1].action},
                  {decoded->pending[2].id, decoded->pending[2].action}}),
              (std::vector<std::pair<std::int64_t, std::string>>{
                  {2, "shutdown"}, {3, "lock"}, {1, "reboot"}}));
    // The hand-moved wall clock reads 2025-03-01T18:30:00Z.
    EXPECT_EQ(first.dueAt, "2025-03-01T18:31:00Z");
    EXPECT_EQ(first.requestedAt, "2025-03-01T18:30:00Z");
    EXPECT_EQ(decoded->pending[2].dueAt, "2025-03-01T18:40:00Z");
    EXPECT_TRUE(std::regex_match(first.client, std::regex(R"(\[IPv4\]127\.0\.0\.1:\d+)")))
        << first.client;
    // Control info shows the one due first, as the list does.
    EXPECT_EQ(request("GET", "/control/info").json().at("pendingPower"), first.toJSON());

    // One, then the same again, then one never given.
    const auto one = post("/control/power/cancel", R"({"id":2})");
    EXPECT_EQ(one.status, 200u);
    EXPECT_EQ(one.json(), (boost::json::value{{"status", true}, {"cancelled", 1}}));
    EXPECT_TRUE(std::regex_match(log.messages().back(),
                                 std::regex(R"(Cancelled shutdown \(id 2\) at the request of )"
                                            R"(\[IPv4\]127\.0\.0\.1:\d+)")))
        << log.messages().back();
    for (const std::string body : {R"({"id":2})", R"({"id":99})", R"({"id":0})", R"({"id":-1})"}) {
        const auto answer = post("/control/power/cancel", body);
        EXPECT_EQ(answer.status, 404u) << body;
        EXPECT_EQ(answer.json(), notFound) << body;
    }
    // Bodies that are no such object cancel nothing: nor one with a key the route does not
    // know, which would otherwise read as "no id", that is every action.
    for (const std::string body :
         {"[3]", R"({"id":"3"})", R"({"id":3.5})", R"({"id":true})", "not json", "3", R"({"ID":3})",
          R"({"Id":3})", R"({"action":"shutdown"})", R"({"id":3,"id":1})", R"({"id":null,"id":3})",
          R"({"id":3,"all":true})"}) {
        const auto answer = post("/control/power/cancel", body);
        EXPECT_EQ(answer.status, 400u) << body;
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", "Invalid id"}}))
            << body;
    }
    EXPECT_EQ(pendingIds(*dispatcher), (std::vector<std::uint64_t>{3, 1}));

    // Everything: no body, or {}.
    EXPECT_EQ(post("/control/power/cancel").json(),
              (boost::json::value{{"status", true}, {"cancelled", 2}}));
    EXPECT_EQ(post("/control/power/cancel", "{}").json(),
              (boost::json::value{{"status", true}, {"cancelled", 0}}));
    EXPECT_TRUE(request("GET", "/control/info").json().at("pendingPower").is_null());

    // IDs are never given twice.
    ASSERT_EQ(post("/control/sleep", R"({"timeout":60})").status, 200u);
    EXPECT_EQ(pendingIds(*dispatcher), std::vector<std::uint64_t>{4});
}

TEST_F(ScheduledPowerRoutesTest, ForceSkipsTheWaitAndOnlyABooleanForces) {
    inhibitors->set({upgrade});
    ASSERT_EQ(post("/control/shutdown", R"({"force":true})").status, 200u);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -h now"));
    EXPECT_FALSE(log.contains("Delaying shutdown: blocked by apt (Upgrading packages)"));
    EXPECT_TRUE(std::regex_match(
        log.messages().front(),
        std::regex(R"(Power action shutdown requested from \[IPv4\]127\.0\.0\.1:\d+ )"
                   R"(\(force: no wait for inhibitors\))")))
        << log.messages().front();

    ASSERT_EQ(post("/control/sleep", R"({"timeout":0,"force":false})").status, 200u);
    ASSERT_TRUE(log.waitFor("Delaying sleep: blocked by apt (Upgrading packages)"));

    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"force":"yes"})", "Invalid force"},
        {R"({"timeout":30,"force":1})", "Invalid force"},
        {R"({"timeout":"30","force":"yes"})", "Invalid timeout"},
        {R"({"timeout":30.5,"force":true})", "Invalid timeout"},
        {R"({"force":"yes","Timeout":30})", "Invalid timeout"},
        {R"({"force":"yes","force":true})", "Invalid timeout"},
    };
    for (const auto& c : cases) {
        const auto answer = post("/control/reboot", c.body);
        EXPECT_EQ(answer.status, 400u) << c.body;
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", c.error}}))
            << c.body;
    }
    EXPECT_FALSE(log.contains("Scheduling reboot immediately"));
}

} // namespace
} // namespace orv::test
