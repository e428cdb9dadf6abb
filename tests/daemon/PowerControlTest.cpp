// Power control: the tools of both systems, the executor's runs and log lines, the dispatcher's
// due times (across a suspend too), its one-at-a-time order, its list of waiting actions and
// their bound, and the five routes over real sockets.
#include "AwaitSupport.hpp"
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"

#include "control/DelayedPowerDispatcher.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/PowerRoutes.hpp"
#include "control/SessionBridge.hpp"
#include "control/WallClock.hpp"
#include "platform/PowerCommands.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <limits>
#include <set>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PowerCommand;
using platform::ProcessRequest;

TEST(PowerCommands, ToolsOfBothSystems) {
    struct Case {
        PowerAction action;
        std::optional<PowerCommand> onLinux;
        std::optional<PowerCommand> onMacOS;
    };
    const Case cases[] = {
        {PowerAction::shutdown, PowerCommand{"/sbin/shutdown", {"-h", "now"}, "shutdown"},
         PowerCommand{"/sbin/shutdown", {"-h", "now"}, "shutdown"}},
        {PowerAction::reboot, PowerCommand{"/sbin/shutdown", {"-r", "now"}, "reboot"},
         PowerCommand{"/sbin/shutdown", {"-r", "now"}, "reboot"}},
        {PowerAction::sleep, PowerCommand{"/usr/bin/systemctl", {"suspend"}, "sleep"},
         PowerCommand{"/usr/bin/pmset", {"sleepnow"}, "sleep"}},
        {PowerAction::hibernate, PowerCommand{"/usr/bin/systemctl", {"suspend"}, "sleep"},
         PowerCommand{"/usr/bin/pmset", {"sleepnow"}, "sleep"}},
        {PowerAction::lock, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action.rawValue()));
        EXPECT_EQ(platform::PowerCommands::linuxCommand(c.action), c.onLinux);
        EXPECT_EQ(platform::PowerCommands::macOSCommand(c.action), c.onMacOS);
        EXPECT_EQ(platform::PowerCommands::command(c.action), c.onLinux); // this build's system
    }
}

// The control services over a fake launcher; ann (user 1000) is at the console.
class PowerControlTest : public ::testing::Test, protected ConsoleSession {
protected:
    std::shared_ptr<MacPowerExecutor> executor(bool dryRun) {
        return std::make_shared<MacPowerExecutor>(log.logger, bridge, launcher, dryRun);
    }

    // Runs the action to its end.
    bool execute(const MacPowerExecutor& executor, PowerAction action) {
        awaitResult(executor.execute(action));
        return true;
    }

    // Schedules as a route does: the action may run once its answer is out (at once here).
    static std::expected<DelayedPowerDispatcher::PendingAction, DelayedPowerDispatcher::Full>
    schedule(DelayedPowerDispatcher& dispatcher, PowerAction action, std::int64_t delay,
             bool answered = true) {
        auto scheduled = awaitResult(dispatcher.schedule(action, delay, "[IPv4]192.0.2.7:4000"));
        if (scheduled && answered)
            dispatcher.release(scheduled->id);
        return scheduled;
    }

    std::shared_ptr<platform::Timekeeper> systemClocks =
        std::make_shared<platform::SystemTimekeeper>();

    platform::ServicesLoop loop{"test.services"};

    void SetUp() override {
        std::ofstream(helper) << "#!/bin/sh\n";
        fs::permissions(helper, fs::perms::owner_all);
    }
};

TEST_F(PowerControlTest, DryRunOnlyLogsWhatWouldRun) {
    const std::pair<PowerAction, std::string> cases[] = {
        {PowerAction::shutdown, "[dry-run] would execute: /sbin/shutdown -h now"},
        {PowerAction::reboot, "[dry-run] would execute: /sbin/shutdown -r now"},
        {PowerAction::sleep, "[dry-run] would execute: /usr/bin/systemctl suspend"},
        {PowerAction::hibernate, "[dry-run] would execute: /usr/bin/systemctl suspend"},
        {PowerAction::lock, "[dry-run] would execute: orv-helper lock"},
    };
    const auto dryRun = executor(true);
    for (const auto& [action, line] : cases) {
        EXPECT_TRUE(execute(*dryRun, action));
        EXPECT_EQ(log.messages().back(), line);
    }
    EXPECT_TRUE(launcher.requests().empty());
}

TEST_F(PowerControlTest, CommandsRunAsRootAndTheirEndIsLogged) {
    struct Case {
        PowerAction action;
        platform::ProcessOutcome outcome;
        std::string line;
    };
    const Case cases[] = {
        {PowerAction::reboot, FakeLauncher::exited(0), "reboot command succeeded"},
        {PowerAction::shutdown, FakeLauncher::exited(1), "shutdown command failed with status 1"},
        {PowerAction::hibernate, FakeLauncher::exited(3), "sleep command failed with status 3"},
        {PowerAction::sleep,
         std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
         "sleep command error: No such file or directory"},
    };
    const auto real = executor(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action.rawValue()));
        launcher.script(c.outcome);
        EXPECT_TRUE(execute(*real, c.action));
        EXPECT_EQ(log.messages().back(), c.line);
        const auto request = launcher.requests().back();
        const auto command = platform::PowerCommands::command(c.action);
        EXPECT_EQ(request.executable, command->executable);
        EXPECT_EQ(request.arguments, command->arguments);
        EXPECT_FALSE(request.environment.has_value()); // the daemon's own
        EXPECT_EQ(request.standardOutput, ProcessRequest::Stream::inherit);
    }
}

TEST_F(PowerControlTest, LockRunsTheHelperInTheUsersSession) {
    const auto real = executor(false);
    launcher.script(FakeLauncher::exited(0));
    EXPECT_TRUE(execute(*real, PowerAction::lock));
    EXPECT_EQ(log.messages().back(), "Lock screen succeeded");
    const auto request = launcher.requests().back();
    EXPECT_EQ(request.executable, "/usr/bin/setpriv");
    EXPECT_EQ(request.arguments.back(), "lock");
    EXPECT_EQ(request.arguments[request.arguments.size() - 2], helper);

    launcher.script(FakeLauncher::exited(1));
    EXPECT_TRUE(execute(*real, PowerAction::lock));
    EXPECT_EQ(log.messages().back(), "Lock screen failed");

    // The user logged out between the request and the action.
    console->set(std::nullopt);
    const auto launches = launcher.requests().size();
    EXPECT_TRUE(execute(*real, PowerAction::lock));
    const auto messages = log.messages();
    EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
              (std::vector<std::string>{"No active user session for helper launch",
                                        "Lock screen failed"}));
    EXPECT_EQ(launcher.requests().size(), launches);
}

TEST(DelayedPowerDispatcher, DelaysAreBoundedToWhatTheClockHolds) {
    using Dispatcher = DelayedPowerDispatcher;
    const auto max = Dispatcher::maximumDelaySeconds;
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {-5, 0},    {0, 0},         {30, 30},
        {max, max}, {max + 1, max}, {std::numeric_limits<std::int64_t>::max(), max},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(Dispatcher::boundedDelay(seconds), expected) << seconds;
    // Even from a boot clock reading of a hundred and fifty years the due time stays
    // representable in nanoseconds.
    const std::chrono::nanoseconds farFuture = std::chrono::hours(24 * 365 * 150);
    EXPECT_GT(farFuture + std::chrono::seconds(
                              Dispatcher::boundedDelay(std::numeric_limits<std::int64_t>::max())),
              farFuture);
}

TEST_F(PowerControlTest, ActionsRunInDeadlineOrderAfterTheirDelay) {
    DelayedPowerDispatcher dispatcher(log.logger, executor(true), loop, systemClocks);
    EXPECT_EQ(dispatcher.queueLabel(), "io.orvane.orvane-server.power-dispatch");
    // Too large for the clock: if it overflowed, it would be due at once and run first.
    schedule(dispatcher, PowerAction::lock, std::numeric_limits<std::int64_t>::max());
    schedule(dispatcher, PowerAction::reboot, 2);
    schedule(dispatcher, PowerAction::shutdown, 1);
    schedule(dispatcher, PowerAction::sleep, -3);
    ASSERT_TRUE(log.waitFor("Executing reboot"));

    std::vector<std::string> executing;
    for (const auto& message : log.messages())
        if (message.starts_with("Scheduling") || message.starts_with("Executing"))
            executing.push_back(message);
    EXPECT_EQ(executing, (std::vector<std::string>{
                             "Scheduling lock in 9223372036854775807s",
                             "Scheduling reboot in 2s",
                             "Scheduling shutdown in 1s",
                             "Scheduling sleep immediately",
                             "Executing sleep",
                             "Executing shutdown",
                             "Executing reboot",
                         }));
}

TEST_F(PowerControlTest, ADueActionWaitsUntilTheRunningCommandHasEnded) {
    launcher.holdCompletions();
    DelayedPowerDispatcher dispatcher(log.logger, executor(false), loop, systemClocks);
    schedule(dispatcher, PowerAction::reboot, 0);
    schedule(dispatcher, PowerAction::shutdown, 0);
    ASSERT_TRUE(log.waitFor("Executing reboot"));
    // Both are due; the second must not start while the first command runs.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(log.contains("Executing shutdown"));
    EXPECT_EQ(launcher.requests().size(), 1u);

    ASSERT_TRUE(launcher.releaseNext());
    ASSERT_TRUE(log.waitFor("Executing shutdown"));
    const auto messages = log.messages();
    const auto ended = std::find(messages.begin(), messages.end(), "reboot command succeeded");
    const auto next = std::find(messages.begin(), messages.end(), "Executing shutdown");
    EXPECT_LT(ended, next);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!launcher.releaseNext() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(log.waitFor("shutdown command succeeded"));
}

TEST_F(PowerControlTest, AnActionWaitsForItsAnswerAndStopDropsWaitingOnes) {
    DelayedPowerDispatcher dispatcher(log.logger, executor(true), loop, systemClocks);
    // Due at once, but not before the answer to its request has been sent.
    const auto scheduled = schedule(dispatcher, PowerAction::shutdown, 0, false);
    ASSERT_TRUE(scheduled.has_value());
    EXPECT_TRUE(log.contains("Scheduling shutdown immediately"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(log.contains("Executing shutdown"));
    dispatcher.release(scheduled->id);
    EXPECT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -h now"));

    schedule(dispatcher, PowerAction::reboot, 1);
    loop.runAndWait([&] { dispatcher.stop(); });
    EXPECT_FALSE(schedule(dispatcher, PowerAction::sleep, 0).has_value()); // refused
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(log.contains("Executing reboot"));
    EXPECT_FALSE(log.contains("Scheduling sleep immediately"));
    EXPECT_TRUE(awaitResult(dispatcher.pending()).empty());
}

TEST_F(PowerControlTest, WaitingActionsAreListedCancelledAndBounded) {
    const auto clocks = std::make_shared<ManualTimekeeper>();
    DelayedPowerDispatcher dispatcher(log.logger, executor(true), loop, clocks);
    const auto later = schedule(dispatcher, PowerAction::reboot, 600);
    const auto sooner = schedule(dispatcher, PowerAction::shutdown, 60);
    const auto same = schedule(dispatcher, PowerAction::lock, 60);
    ASSERT_TRUE(later && sooner && same);
    EXPECT_LT(later->id, sooner->id);
    EXPECT_LT(sooner->id, same->id);
    const auto listed = awaitResult(dispatcher.pending());
    ASSERT_EQ(listed.size(), 3u);
    // In the order they will run; equal due times in the order they were asked for.
    EXPECT_EQ(listed[0].id, sooner->id);
    EXPECT_EQ(listed[1].id, same->id);
    EXPECT_EQ(listed[2].id, later->id);
    EXPECT_EQ(listed[0].action, PowerAction::shutdown);
    EXPECT_EQ(WallClock::isoDateTime(listed[0].dueAt), "2025-03-01T18:31:00Z");
    EXPECT_EQ(WallClock::isoDateTime(listed[0].requestedAt), "2025-03-01T18:30:00Z");
    EXPECT_EQ(listed[0].client, "[IPv4]192.0.2.7:4000");

    const auto cancelled = awaitResult(dispatcher.cancel(sooner->id, "at the request of me"));
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_TRUE(log.contains("Cancelled shutdown (id " + std::to_string(sooner->id) +
                             ") at the request of me"));
    EXPECT_TRUE(awaitResult(dispatcher.cancel(sooner->id, "again")).empty()); // unknown now
    clocks->advance(2min);
    ASSERT_TRUE(log.waitFor("Executing lock"));
    EXPECT_FALSE(log.contains("Executing shutdown"));

    // At most so many wait; IDs are never given twice.
    std::set<std::uint64_t> ids{later->id, sooner->id, same->id};
    for (std::size_t i = 1; i < DelayedPowerDispatcher::maximumWaiting; ++i) {
        const auto more = schedule(dispatcher, PowerAction::sleep, 3600);
        ASSERT_TRUE(more.has_value()) << i;
        EXPECT_TRUE(ids.insert(more->id).second);
    }
    const auto refused = schedule(dispatcher, PowerAction::sleep, 3600);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().retryAfter, 480s); // until the reboot, the earliest waiting one
    EXPECT_EQ(awaitResult(dispatcher.cancel(std::nullopt, "at the request of me")).size(),
              DelayedPowerDispatcher::maximumWaiting);
    EXPECT_TRUE(awaitResult(dispatcher.pending()).empty());
    EXPECT_TRUE(schedule(dispatcher, PowerAction::sleep, 3600).has_value());
}

// "Shut down in 60 minutes", then a night asleep: at resume it runs at once, once, and says so.
TEST_F(PowerControlTest, AnActionDueWhileAsleepRunsOnceAtResume) {
    const auto clocks = std::make_shared<ManualTimekeeper>();
    DelayedPowerDispatcher dispatcher(log.logger, executor(true), loop, clocks);
    schedule(dispatcher, PowerAction::shutdown, 3600);
    schedule(dispatcher, PowerAction::reboot, 3 * 3600 + 3 * 60 + 10);
    clocks->advance(10min);
    clocks->advance(8h, true);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -r now"));
    EXPECT_TRUE(log.contains("Executing shutdown (due 7 h 10 min ago, while asleep)"));
    EXPECT_TRUE(log.contains("Executing reboot (due 5 h 6 min ago, while asleep)"));
    std::this_thread::sleep_for(200ms);
    clocks->advance(1min);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.count("[dry-run] would execute: /sbin/shutdown -h now"), 1u);
    EXPECT_TRUE(awaitResult(dispatcher.pending()).empty());

    // Steps of the wall clock neither hurry nor hold back an action.
    schedule(dispatcher, PowerAction::sleep, 600);
    clocks->stepWall(2h);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.contains("Executing sleep"));
    clocks->stepWall(-5h);
    clocks->advance(10min);
    ASSERT_TRUE(log.waitFor("Executing sleep"));
}

TEST(SpokenDuration, LogLinesSayHowLongAgo) {
    const std::pair<std::chrono::seconds, std::string> cases[] = {
        {0s, "0 s"},    {12s, "12 s"},  {59s, "59 s"},        {60s, "1 min"}, {125s, "2 min"},
        {3600s, "1 h"}, {3659s, "1 h"}, {7380s, "2 h 3 min"}, {-5s, "0 s"},
    };
    for (const auto& [span, text] : cases)
        EXPECT_EQ(platform::spokenDuration(span), text);
}

// The five routes over real sockets, with a dry-run executor behind them.
class PowerRoutesTest : public PowerControlTest {
protected:
    void SetUp() override {
        PowerControlTest::SetUp();
        registerPowerRoutes(server.app, dispatcher, bridge, log.logger);
        server.start();
    }
    // The server first (its requests may wait for the dispatcher), then what waits in the loop.
    void TearDown() override {
        server.app.shutdown();
        loop.shutDown();
    }

    HttpAnswer post(const std::string& path, const HeaderList& headers = {},
                    std::optional<std::string> body = std::nullopt) {
        auto client = server.client();
        client.send("POST", path, headers, std::move(body));
        return client.read();
    }

    std::shared_ptr<DelayedPowerDispatcher> dispatcher =
        std::make_shared<DelayedPowerDispatcher>(log.logger, executor(true), loop, systemClocks);
    TestServer server;
};

TEST_F(PowerRoutesTest, BodiesChooseTheDelay) {
    const HeaderList json{{"Content-Type", "application/json"}};
    struct Case {
        HeaderList headers;
        std::optional<std::string> body;
        std::string line;
    };
    const Case cases[] = {
        {{}, std::nullopt, "Scheduling reboot immediately"},
        {json, "{}", "Scheduling reboot immediately"},
        {json, R"({"timeout":0})", "Scheduling reboot immediately"},
        {json, R"({"timeout":-5})", "Scheduling reboot immediately"},
        {json, "  ", "Scheduling reboot immediately"},
        {{{"Content-Type", "text/plain"}}, R"({"timeout":40})", "Scheduling reboot in 40s"},
        {json, R"({"timeout":null})", "Scheduling reboot immediately"},
        {json, R"({"force":false})", "Scheduling reboot immediately"},
        {json, R"({"timeout":3600})", "Scheduling reboot in 3600s"},
        {json, R"({"timeout":30.0})", "Scheduling reboot in 30s"},
        {json, R"({"timeout":3e1})", "Scheduling reboot in 30s"},
        {json, R"({"timeout":1e19})", "Scheduling reboot in 3155760000s"},
        {{{"Content-Type", "application/json; charset=utf-8"}},
         R"({"timeout":30})",
         "Scheduling reboot in 30s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.value_or("no body"));
        const auto before = log.messages().size();
        const auto answer = post("/control/reboot", c.headers, c.body);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", true}}));
        // Scheduled once the answer is out (the previous action may still be logging).
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::optional<std::string> scheduled;
        while (!scheduled && std::chrono::steady_clock::now() < deadline) {
            const auto messages = log.messages();
            const auto found =
                std::find_if(messages.begin() + static_cast<long>(before), messages.end(),
                             [](const std::string& m) { return m.starts_with("Scheduling"); });
            if (found != messages.end())
                scheduled = *found;
            else
                std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(scheduled, c.line);
    }
}

// A body that cannot be read must never mean "at once": nor one whose key the route does not
// know (a misspelt or wrongly cased "timeout") or that gives a key twice.
TEST_F(PowerRoutesTest, UnreadableBodiesAreRefusedAndScheduleNothing) {
    const HeaderList json{{"Content-Type", "application/json"}};
    const std::string bodies[] = {R"({"timeout":"30"})",
                                  R"({"timeout":30.5})",
                                  R"({"timeout":{"seconds":30}})",
                                  R"({"timeout":[30]})",
                                  R"({"timeout":true})",
                                  R"({"timeout":30} trailing)",
                                  "not json",
                                  "[30]",
                                  "30",
                                  R"("30")",
                                  R"({"Timeout":300})",
                                  R"({"delay":300})",
                                  R"({"timeout":300,"TIMEOUT":0})",
                                  R"({"timeout":300,"timeout":0})",
                                  R"({"timeout":0,"timeout":300})",
                                  R"({"timeout":300,"force":false,"force":true})",
                                  R"({"timeout":300,"force":"yes","extra":1})",
                                  R"({"timeout":300,"":0})",
                                  R"({"timeout":null,"other":1})",
                                  R"({"timeout":{"a":1,"a":2}})",
                                  R"({"timeout\u0000":300})"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const auto answer = post("/control/reboot", json, body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.json(),
                  (boost::json::value{{"status", false}, {"error", "Invalid timeout"}}));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.contains("Scheduling reboot immediately"));
    EXPECT_TRUE(awaitResult(dispatcher->pending()).empty());
}

TEST_F(PowerRoutesTest, BeyondTheBoundRequestsAreTurnedAwayUntilOneIsDone) {
    const HeaderList json{{"Content-Type", "application/json"}};
    for (std::size_t i = 0; i < DelayedPowerDispatcher::maximumWaiting; ++i)
        ASSERT_EQ(post("/control/shutdown", json, R"({"timeout":600})").status, 200u) << i;
    const auto refused = post("/control/shutdown", json, R"({"timeout":600})");
    EXPECT_EQ(refused.status, 429u);
    const auto wait = refused.header("Retry-After");
    ASSERT_FALSE(wait.empty());
    EXPECT_GE(std::stoi(wait), 598);
    EXPECT_EQ(refused.json(),
              (boost::json::value{{"error", true}, {"reason", "Too Many Requests"}}));
    EXPECT_EQ(log.count("Scheduling shutdown in 600s"), DelayedPowerDispatcher::maximumWaiting);
    awaitResult(dispatcher->cancel(std::nullopt, "by the test"));
    EXPECT_EQ(post("/control/shutdown", json, R"({"timeout":600})").status, 200u);
}

TEST_F(PowerRoutesTest, EachRouteHandsItsActionOnAndOnlyLockNeedsAConsoleUser) {
    const std::pair<std::string, std::string> routes[] = {
        {"/control/shutdown", "[dry-run] would execute: /sbin/shutdown -h now"},
        {"/control/reboot", "[dry-run] would execute: /sbin/shutdown -r now"},
        {"/control/sleep", "[dry-run] would execute: /usr/bin/systemctl suspend"},
        {"/control/lock", "[dry-run] would execute: orv-helper lock"},
    };
    for (const auto& [path, line] : routes) {
        EXPECT_EQ(post(path).status, 200u) << path;
        EXPECT_TRUE(log.waitFor(line)) << path;
    }
    EXPECT_EQ(post("/control/hibernate").status, 200u);
    ASSERT_TRUE(log.waitFor("[dry-run] would execute: /usr/bin/systemctl suspend", 2));
    EXPECT_EQ(log.count("Scheduling sleep immediately"), 2u);
    EXPECT_EQ(log.count("Executing sleep"), 2u);

    console->set(std::nullopt);
    const auto before = log.messages().size();
    const auto refused =
        post("/control/lock", {{"Content-Type", "application/json"}}, R"({"timeout":5})");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.json(),
              (boost::json::value{{"status", false}, {"error", "No active user session"}}));
    for (const auto& [path, line] : routes) {
        if (path != "/control/lock") {
            EXPECT_EQ(post(path).status, 200u) << path << " must not look at the console user";
        }
    }
    // Those three are scheduled; the refused lock never is.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> scheduled;
    do {
        std::this_thread::sleep_for(5ms);
        const auto messages = log.messages();
        scheduled.clear();
        std::copy_if(messages.begin() + static_cast<long>(before), messages.end(),
                     std::back_inserter(scheduled),
                     [](const std::string& m) { return m.starts_with("Scheduling"); });
    } while (scheduled.size() < 3 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(scheduled, (std::vector<std::string>{"Scheduling shutdown immediately",
                                                   "Scheduling reboot immediately",
                                                   "Scheduling sleep immediately"}));
}

} // namespace
} // namespace orv::test
