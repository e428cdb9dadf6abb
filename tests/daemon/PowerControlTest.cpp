// Power control: the tools of both systems, the executor's runs and log lines, the dispatcher's
// deadlines and one-at-a-time order, and the five routes over real sockets.
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"

#include "control/DelayedPowerDispatcher.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/PowerRoutes.hpp"
#include "control/SessionBridge.hpp"
#include "platform/PowerCommands.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <limits>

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

    // Runs the action and returns whether `done` ran exactly once by then.
    bool execute(const MacPowerExecutor& executor, PowerAction action) {
        int calls = 0;
        executor.execute(action, [&] { ++calls; });
        return calls == 1;
    }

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
    const auto max = std::chrono::seconds(Dispatcher::maximumDelaySeconds);
    const std::pair<std::int64_t, std::chrono::seconds> cases[] = {
        {-5, 0s},
        {0, 0s},
        {30, 30s},
        {Dispatcher::maximumDelaySeconds, max},
        {Dispatcher::maximumDelaySeconds + 1, max},
        {std::numeric_limits<std::int64_t>::max(), max},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(Dispatcher::boundedDelay(seconds), expected) << seconds;
    // Even from a clock reading of several hundred years the deadline stays representable.
    const auto farFuture =
        platform::SerialQueue::Clock::time_point(std::chrono::hours(24 * 365 * 150));
    EXPECT_GT(farFuture + Dispatcher::boundedDelay(std::numeric_limits<std::int64_t>::max()),
              farFuture);
}

TEST_F(PowerControlTest, ActionsRunInDeadlineOrderAfterTheirDelay) {
    DelayedPowerDispatcher dispatcher(log.logger, executor(true), loop);
    EXPECT_EQ(dispatcher.queueLabel(), "io.orvane.orvane-server.power-dispatch");
    // Too large for the clock: if it overflowed, it would be due at once and run first.
    dispatcher.schedule(PowerAction::lock, std::numeric_limits<std::int64_t>::max());
    dispatcher.schedule(PowerAction::reboot, 2);
    dispatcher.schedule(PowerAction::shutdown, 1);
    dispatcher.schedule(PowerAction::sleep, -3);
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
    DelayedPowerDispatcher dispatcher(log.logger, executor(false), loop);
    dispatcher.schedule(PowerAction::reboot, 0);
    dispatcher.schedule(PowerAction::shutdown, 0);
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

TEST_F(PowerControlTest, AnImmediateActionRunsLaterOnTheQueueAndStopDropsWaitingOnes) {
    DelayedPowerDispatcher dispatcher(log.logger, executor(true), loop);
    // While the loop is busy, a delay of 0 must not run on the caller's thread.
    std::promise<void> release;
    boost::asio::post(loop.executor(), [future = release.get_future().share()] { future.wait(); });
    dispatcher.schedule(PowerAction::shutdown, 0);
    EXPECT_TRUE(log.contains("Scheduling shutdown immediately"));
    EXPECT_FALSE(log.contains("Executing shutdown"));
    release.set_value();
    EXPECT_TRUE(log.waitFor("[dry-run] would execute: /sbin/shutdown -h now"));

    dispatcher.schedule(PowerAction::reboot, 1);
    dispatcher.stop();
    dispatcher.schedule(PowerAction::sleep, 0); // ignored
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(log.contains("Executing reboot"));
    EXPECT_FALSE(log.contains("Scheduling sleep immediately"));
}

// The five routes over real sockets, with a dry-run executor behind them.
class PowerRoutesTest : public PowerControlTest {
protected:
    void SetUp() override {
        PowerControlTest::SetUp();
        registerPowerRoutes(server.app, dispatcher, bridge);
        server.start();
    }

    HttpAnswer post(const std::string& path, const HeaderList& headers = {},
                    std::optional<std::string> body = std::nullopt) {
        auto client = server.client();
        client.send("POST", path, headers, std::move(body));
        return client.read();
    }

    std::shared_ptr<DelayedPowerDispatcher> dispatcher =
        std::make_shared<DelayedPowerDispatcher>(log.logger, executor(true), loop);
    TestServer server;
};

TEST_F(PowerRoutesTest, BodiesAreReadLenientlyForTheDelay) {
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
        {json, R"({"timeout":"30"})", "Scheduling reboot immediately"},
        {json, R"({"timeout":1.5})", "Scheduling reboot immediately"},
        {json, "not json", "Scheduling reboot immediately"},
        {{{"Content-Type", "text/plain"}}, R"({"timeout":40})", "Scheduling reboot immediately"},
        {json, R"({"timeout":null,"other":1})", "Scheduling reboot immediately"},
        {json, R"({"timeout":3600})", "Scheduling reboot in 3600s"},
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
