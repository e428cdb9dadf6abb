// Keep-awake: the service's states, log lines, alarm, readiness pipe and helper watch over a fake
// launcher (and hand-moved clocks where a suspend is played), its operations taking turns, and
// the control-info and keep-awake routes over real sockets.
#include "AwaitSupport.hpp"
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"
#include "TextPatterns.hpp"

#include "control/BatteryStatus.hpp"
#include "control/DelayedPowerDispatcher.hpp"
#include "control/KeepAwakeRoutes.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/SessionBridge.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <ctime>
#include <future>
#include <iomanip>
#include <limits>
#include <set>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string enabled(pid_t pid) {
    return "Keep-awake enabled (pid " + std::to_string(pid) + ")";
}
std::string disabled(pid_t pid) {
    return "Keep-awake disabled (pid " + std::to_string(pid) + ")";
}

// The shell text of the n-th launch, from the helper path on.
std::string launchedCommand(const FakeLauncher& launcher, std::size_t n) {
    const auto requests = launcher.requests();
    if (n >= requests.size() || requests[n].arguments.size() != 2)
        return {};
    const std::string& text = requests[n].arguments[1];
    const auto helper = text.rfind("' '/");
    return helper == std::string::npos ? text : text.substr(helper + 2);
}

using orv::test::isIsoDateTime;

std::chrono::sys_seconds parseIso(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
    return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&parts)));
}

std::string cancelledWhileStarting(pid_t pid) {
    return "Keep-awake cancelled while starting (pid " + std::to_string(pid) + ")";
}

using Signals = std::vector<std::pair<pid_t, int>>;

class KeepAwakeTest : public ::testing::Test, protected ConsoleSession {
protected:
    std::shared_ptr<KeepAwakeService>
    makeService(bool dryRun, std::shared_ptr<platform::Timekeeper> clocks = nullptr) {
        return std::make_shared<KeepAwakeService>(
            log.logger, bridge, dryRun, loop, launcher,
            clocks ? std::move(clocks) : std::make_shared<platform::SystemTimekeeper>());
    }
    // The next detached launch prints `pid`.
    void nextHelper(pid_t pid) {
        launcher.script(FakeLauncher::exited(0, std::to_string(pid) + "\n"));
    }
    static std::expected<void, std::error_code>
    enable(const std::shared_ptr<KeepAwakeService>& service, std::int64_t seconds,
           bool indefinite) {
        return awaitResult(service->enable(seconds, indefinite));
    }
    static void disable(const std::shared_ptr<KeepAwakeService>& service) {
        awaitResult(service->disable());
    }
    std::size_t countStartingWith(const std::string& prefix) const {
        const auto messages = log.messages();
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& message) { return message.starts_with(prefix); }));
    }

    void SetUp() override {
        std::ofstream(helper) << "#!/bin/sh\n";
        fs::permissions(helper, fs::perms::owner_all);
    }

    platform::ServicesLoop loop{"test.services"};
};

TEST(KeepAwakeService, ExpiryIsWrittenAsIsoDateTimeInUtc) {
    using std::chrono::seconds;
    using std::chrono::sys_seconds;
    const std::pair<sys_seconds, std::string> cases[] = {
        {sys_seconds(seconds(0)), "1970-01-01T00:00:00Z"},
        {sys_seconds(seconds(1740853800)), "2025-03-01T18:30:00Z"},
        {sys_seconds(seconds(1709164799)), "2024-02-28T23:59:59Z"},
        {sys_seconds(seconds(1709164800)), "2024-02-29T00:00:00Z"},
        {KeepAwakeService::latestExpiry, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [time, text] : cases)
        EXPECT_EQ(KeepAwakeService::isoDateTime(time), text);
}

TEST_F(KeepAwakeTest, EnableStartsTheHelperAndReportsItsExpiry) {
    const auto service = makeService(false);
    EXPECT_EQ(service->keepAwakeInfo().toJSON(),
              (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));

    nextHelper(4242);
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(enable(service, 3600, false).has_value());
    EXPECT_EQ(launchedCommand(launcher, 0),
              "'" + helper + "' 'keepawake' 'start' '3600' >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(log.messages(), std::vector<std::string>{enabled(4242)});
    const auto info = service->keepAwakeInfo();
    EXPECT_TRUE(info.active);
    ASSERT_TRUE(info.expiresAt.has_value());
    EXPECT_TRUE(isIsoDateTime(*info.expiresAt)) << *info.expiresAt;
    const auto expiry = parseIso(*info.expiresAt);
    EXPECT_GE(expiry, std::chrono::floor<std::chrono::seconds>(before) + 1h);
    EXPECT_LE(expiry,
              std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h);

    // Without a limit: no seconds for the helper, no expiry. The first helper goes first.
    nextHelper(4243);
    ASSERT_TRUE(enable(service, 0, true).has_value());
    EXPECT_EQ(launchedCommand(launcher, 1),
              "'" + helper + "' 'keepawake' 'start' >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(launcher.signals(), (Signals{{4242, SIGTERM}}));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{enabled(4242), disabled(4242), enabled(4243)}));
    EXPECT_EQ(service->keepAwakeInfo().toJSON(),
              (boost::json::value{{"active", true}, {"expiresAt", nullptr}}));

    // 0 seconds only switches it off; so does disable, which says nothing while off.
    ASSERT_TRUE(enable(service, 0, false).has_value());
    EXPECT_EQ(launcher.requests().size(), 2u);
    EXPECT_FALSE(service->keepAwakeInfo().active);
    disable(service);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{enabled(4242), disabled(4242),
                                                        enabled(4243), disabled(4243)}));

    // A duration beyond what the date can write: the helper gets it as it is, the expiry is
    // the last writable second.
    const auto most = std::numeric_limits<std::int64_t>::max();
    nextHelper(4244);
    ASSERT_TRUE(enable(service, most, false).has_value());
    EXPECT_EQ(launchedCommand(launcher, 2), "'" + helper + "' 'keepawake' 'start' '" +
                                                std::to_string(most) +
                                                "' >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(service->keepAwakeInfo().expiresAt, "9999-12-31T23:59:59Z");
}

TEST_F(KeepAwakeTest, FailuresLeaveKeepAwakeOff) {
    const auto service = makeService(false);
    nextHelper(4242);
    ASSERT_TRUE(enable(service, 0, true).has_value());

    // A negative duration changes nothing: the running helper is not touched.
    const auto invalid = enable(service, -5, false);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), KeepAwakeDurationError::invalidDuration);
    EXPECT_TRUE(launcher.signals().empty());
    EXPECT_TRUE(service->keepAwakeInfo().active);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> lines; // after "Keep-awake disabled" of the previous helper
    };
    const Case cases[] = {
        {"the shell fails",
         [&] { launcher.script(FakeLauncher::exited(1)); },
         {"Detached helper launch failed with status 1", "Failed to start keep-awake helper"}},
        {"nobody is logged in any more",
         [&] { console->set(std::nullopt); },
         {"No active user session for detached helper launch",
          "Failed to start keep-awake helper"}},
        {"the helper is gone before it is watched",
         [&] {
             nextHelper(5001);
             launcher.endProcess(5001);
         },
         {"Keep-awake helper ended right after start (pid 5001)"}},
        {"the helper could hold no inhibitor",
         [&] {
             nextHelper(5002);
             launcher.nextReadiness(FakeLauncher::Readiness::fails);
         },
         {"Keep-awake helper ended right after start (pid 5002)"}},
    };
    pid_t running = 4242;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto before = log.messages().size();
        const auto result = enable(service, 30, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), KeepAwakeServiceError::helperLaunchFailed);
        auto lines = c.lines;
        if (running != 0)
            lines.insert(lines.begin(), disabled(running));
        const auto messages = log.messages();
        EXPECT_EQ(
            std::vector<std::string>(messages.begin() + static_cast<long>(before), messages.end()),
            lines);
        EXPECT_EQ(service->keepAwakeInfo().toJSON(),
                  (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));
        running = 0;
        console->set(platform::ConsoleUser{1000, {}});
    }
    EXPECT_EQ(launcher.watchCount(), 0u);
}

TEST_F(KeepAwakeTest, EnableWaitsUntilTheHelperSaysItHoldsItsInhibitors) {
    const auto service = makeService(false);
    // The helper learns where to say so from its environment.
    nextHelper(4242);
    launcher.nextReadiness(FakeLauncher::Readiness::held);
    auto pending = std::async(std::launch::async, [&] { return enable(service, 60, false); });
    int ready = -1;
    for (int i = 0; i < 2000 && (ready = launcher.heldDescriptor()) < 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(ready, 0);
    EXPECT_NE(launcher.requests().back().arguments[1].find("'ORV_READY_FD=3'"), std::string::npos)
        << launcher.requests().back().arguments[1];
    EXPECT_EQ(launcher.requests().back().passedDescriptors.size(), 1u);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "answered before it held";
    EXPECT_FALSE(service->keepAwakeInfo().active);
    const auto said = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(ready, "1", 1), 1);
    ASSERT_TRUE(pending.get().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - said, 1s);
    EXPECT_TRUE(service->keepAwakeInfo().active);
    EXPECT_EQ(log.messages().back(), enabled(4242));

    // One that says nothing (an older helper, say) counts as holding after the limit.
    nextHelper(4243);
    launcher.nextReadiness(FakeLauncher::Readiness::silent);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(enable(service, 60, false).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, KeepAwakeService::readinessLimit - 100ms);
    EXPECT_EQ(log.messages().back(), enabled(4243));
}

TEST_F(KeepAwakeTest, ACancelNeverWaitsForAHelperThatIsStillStarting) {
    const auto service = makeService(false);
    nextHelper(4242);
    launcher.nextReadiness(FakeLauncher::Readiness::silent);
    auto pending = std::async(std::launch::async, [&] { return enable(service, 60, false); });
    for (int i = 0; i < 2000 && launcher.heldDescriptor() < 0; ++i)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    const auto asked = std::chrono::steady_clock::now();
    disable(service);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the cancel waited for the start";
    // The start was replaced: it reports success, and its helper is gone, not recorded.
    ASSERT_TRUE(pending.get().has_value());
    EXPECT_EQ(launcher.signals(), (Signals{{4242, SIGTERM}}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{cancelledWhileStarting(4242)});
    EXPECT_FALSE(service->keepAwakeInfo().active);
    EXPECT_EQ(launcher.watchCount(), 0u);
}

TEST_F(KeepAwakeTest, TheTimerSwitchesItOffAndSignalsTheHelper) {
    const auto service = makeService(false);
    nextHelper(4242);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(enable(service, 1, false).has_value());
    ASSERT_TRUE(log.waitFor(disabled(4242)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(launcher.signals(), (Signals{{4242, SIGTERM}}));
    EXPECT_FALSE(service->keepAwakeInfo().active);

    // Its end, reported after the signal, is the end that was asked for: no further line.
    launcher.endProcess(4242);
    disable(service); // a turn of the queue after the report
    EXPECT_EQ(log.messages(), (std::vector<std::string>{enabled(4242), disabled(4242)}));
}

TEST_F(KeepAwakeTest, AHelperThatEndsByItselfSwitchesItOff) {
    const auto service = makeService(false);
    nextHelper(4242);
    ASSERT_TRUE(enable(service, 3600, false).has_value());
    launcher.endProcess(4242);
    ASSERT_TRUE(log.waitFor("Keep-awake helper ended by itself (pid 4242)"));
    EXPECT_EQ(service->keepAwakeInfo().toJSON(),
              (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));
    EXPECT_TRUE(launcher.signals().empty());
    disable(service);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  enabled(4242), "Keep-awake helper ended by itself (pid 4242)"}));

    // A helper whose own timer ran out a moment before the daemon's: the planned end.
    nextHelper(4243);
    ASSERT_TRUE(enable(service, 1, false).has_value());
    std::this_thread::sleep_for(1100ms); // the daemon's timer may or may not have fired
    launcher.endProcess(4243);
    ASSERT_TRUE(log.waitFor(disabled(4243)));
    disable(service);
    EXPECT_EQ(countStartingWith("Keep-awake helper ended by itself"), 1u);
    EXPECT_EQ(log.count(disabled(4243)), 1u);
}

TEST_F(KeepAwakeTest, DryRunKeepsTheStateAndTimerWithoutAHelper) {
    const auto service = makeService(true);
    ASSERT_TRUE(enable(service, 1, false).has_value());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[dry-run] keep-awake disabled",
                                                        "[dry-run] keep-awake enabled"}));
    EXPECT_TRUE(service->keepAwakeInfo().active);
    EXPECT_TRUE(service->keepAwakeInfo().expiresAt.has_value());
    ASSERT_TRUE(log.waitFor("[dry-run] keep-awake disabled", 2));
    EXPECT_FALSE(service->keepAwakeInfo().active);
    EXPECT_TRUE(launcher.requests().empty());
    EXPECT_TRUE(launcher.signals().empty());
}

// The machine sleeps through the end of a timed keep-awake: at resume it reads as off at once,
// and the helper is ended, not an hour after the machine wakes.
TEST_F(KeepAwakeTest, ASuspendLongerThanTheRestEndsItAtResume) {
    const auto clocks = std::make_shared<ManualTimekeeper>();
    const auto service = makeService(false, clocks);
    nextHelper(4242);
    ASSERT_TRUE(enable(service, 3600, false).has_value()); // at 18:30
    EXPECT_EQ(service->keepAwakeInfo().expiresAt, "2025-03-01T19:30:00Z");
    clocks->advance(30min);
    EXPECT_TRUE(service->keepAwakeInfo().active);
    clocks->advance(90min, true); // lid closed at 19:00, opened at 20:30
    EXPECT_FALSE(service->keepAwakeInfo().active) << "an expired keep-awake reads as on";
    ASSERT_TRUE(log.waitFor(disabled(4242)));
    EXPECT_EQ(launcher.signals(), (Signals{{4242, SIGTERM}}));

    // A suspend shorter than the rest only counts as time gone by.
    nextHelper(4243);
    ASSERT_TRUE(enable(service, 3600, false).has_value());
    clocks->advance(20min, true);
    clocks->advance(30min);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service->keepAwakeInfo().active);
    EXPECT_EQ(log.count(disabled(4243)), 0u);
    clocks->advance(10min);
    ASSERT_TRUE(log.waitFor(disabled(4243)));
}

TEST_F(KeepAwakeTest, WallClockStepsChangeNeitherTheEndNorTheState) {
    const auto clocks = std::make_shared<ManualTimekeeper>();
    const auto service = makeService(false, clocks);
    nextHelper(4242);
    ASSERT_TRUE(enable(service, 3600, false).has_value());
    const auto expiry = service->keepAwakeInfo().expiresAt;
    for (const auto step : {2h, -3h, 1h}) {
        clocks->stepWall(std::chrono::duration_cast<std::chrono::seconds>(step));
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(service->keepAwakeInfo().active);
        EXPECT_EQ(service->keepAwakeInfo().expiresAt, expiry);
    }
    clocks->advance(59min);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(disabled(4242)), 0u);
    clocks->advance(1min);
    ASSERT_TRUE(log.waitFor(disabled(4242)));
    EXPECT_FALSE(service->keepAwakeInfo().active);
}

// Overlapping requests take turns: every helper that was started is recorded and ended before
// the next one starts (or, when a disable came while it started, ended at once), and the last
// one is the one that runs.
TEST_F(KeepAwakeTest, OverlappingRequestsNeverLoseAHelper) {
    const auto service = makeService(false);
    constexpr int requests = 24;
    for (int i = 0; i < requests; ++i)
        nextHelper(6000 + i);
    std::vector<std::thread> clients;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < requests; ++i) {
        clients.emplace_back([&, i] {
            if (i % 3 == 2)
                disable(service);
            if (enable(service, i % 2 == 0 ? 0 : 600, i % 2 == 0).has_value())
                ++succeeded;
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(succeeded, requests);
    ASSERT_EQ(launcher.requests().size(), static_cast<std::size_t>(requests));

    std::optional<pid_t> running;
    std::set<pid_t> started;
    for (const auto& message : log.messages()) {
        pid_t pid = 0;
        if (std::sscanf(message.c_str(), "Keep-awake enabled (pid %d)", &pid) == 1) {
            EXPECT_FALSE(running) << "started while " << *running << " runs";
            running = pid;
            started.insert(pid);
        } else if (std::sscanf(message.c_str(), "Keep-awake disabled (pid %d)", &pid) == 1) {
            EXPECT_EQ(running, pid);
            running.reset();
        } else if (std::sscanf(message.c_str(), "Keep-awake cancelled while starting (pid %d)",
                               &pid) == 1) {
            EXPECT_FALSE(started.contains(pid));
            started.insert(pid);
        }
    }
    EXPECT_EQ(started.size(), static_cast<std::size_t>(requests));
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(launcher.signals().size(), static_cast<std::size_t>(requests - 1));
    EXPECT_EQ(launcher.watchCount(), 1u);
    EXPECT_TRUE(service->keepAwakeInfo().active);
}

TEST_F(KeepAwakeTest, StopEndsTheHelperAndRefusesLaterRequests) {
    const auto service = makeService(false);
    nextHelper(4242);
    ASSERT_TRUE(enable(service, 0, true).has_value());
    service->stop();
    service->stop();
    EXPECT_EQ(launcher.signals(), (Signals{{4242, SIGTERM}}));
    const auto refused = enable(service, 30, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), KeepAwakeServiceError::helperLaunchFailed);
    EXPECT_EQ(launcher.requests().size(), 1u);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{enabled(4242), disabled(4242),
                                        "Keep-awake not started: the daemon is stopping"}));
}

// The routes over real sockets, with a machine without batteries.
class KeepAwakeRoutesTest : public KeepAwakeTest {
protected:
    void SetUp() override {
        KeepAwakeTest::SetUp();
        registerKeepAwakeRoutes(server.app, service, bridge,
                                std::make_shared<BatteryStatus>(scratch.path() / "no-supplies"),
                                dispatcher, log.logger);
        server.start();
    }
    // The server first (its requests may wait for the service), then what waits in the loop.
    void TearDown() override {
        server.app.shutdown();
        loop.shutDown();
    }

    HttpAnswer request(const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt,
                       const HeaderList& headers = {{"Content-Type", "application/json"}}) {
        auto client = server.client();
        return client.request(method, path, headers, std::move(body));
    }
    boost::json::value info() { return request("GET", "/control/info").json(); }

    std::shared_ptr<KeepAwakeService> service = makeService(false);
    std::shared_ptr<DelayedPowerDispatcher> dispatcher = std::make_shared<DelayedPowerDispatcher>(
        log.logger, std::make_shared<MacPowerExecutor>(log.logger, bridge, launcher, true), loop,
        std::make_shared<platform::SystemTimekeeper>());
    TestServer server;
};

TEST_F(KeepAwakeRoutesTest, BodiesChooseTheDuration) {
    const boost::json::value ok{{"status", true}};
    const std::string indefinite = "'keepawake' 'start' >";
    struct Case {
        std::optional<std::string> body;
        HeaderList headers;
        std::optional<std::string> helperArguments; // none: no helper started
    };
    const HeaderList json{{"Content-Type", "application/json"}};
    const Case cases[] = {
        {R"({"duration":3600})", json, "'keepawake' 'start' '3600' >"},
        {R"({"duration":3600.0})", json, "'keepawake' 'start' '3600' >"},
        {R"({"duration":36e2})", json, "'keepawake' 'start' '3600' >"},
        {R"({"duration":1e19})", json,
         "'keepawake' 'start' '" + std::to_string(std::numeric_limits<std::int64_t>::max()) +
             "' >"},
        {std::nullopt, {}, indefinite},
        {"", json, indefinite},
        {" \r\n", json, indefinite},
        {"{}", json, indefinite},
        {R"({"duration":null})", json, indefinite},
        {R"({"duration":10})", {{"Content-Type", "text/plain"}}, "'keepawake' 'start' '10' >"},
        {R"({"duration":0})", json, std::nullopt},
    };
    pid_t pid = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.value_or("no body"));
        const auto launches = launcher.requests().size();
        nextHelper(++pid);
        const auto answer = request("POST", "/control/keepawake", c.body, c.headers);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.json(), ok);
        if (!c.helperArguments) {
            EXPECT_EQ(launcher.requests().size(), launches);
            EXPECT_EQ(info().at("keepAwake"),
                      (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));
            continue;
        }
        ASSERT_EQ(launcher.requests().size(), launches + 1);
        EXPECT_NE(launchedCommand(launcher, launches).find(*c.helperArguments), std::string::npos)
            << launchedCommand(launcher, launches);
        const auto keepAwake = info().at("keepAwake");
        EXPECT_EQ(keepAwake.at("active"), true);
        EXPECT_EQ(keepAwake.at("expiresAt").is_null(), *c.helperArguments == indefinite);
    }
}

TEST_F(KeepAwakeRoutesTest, UnreadableBodiesAreRefusedAndChangeNothing) {
    nextHelper(4242);
    ASSERT_EQ(request("POST", "/control/keepawake", R"({"duration":600})").status, 200u);
    const auto launches = launcher.requests().size();
    const auto before = info().at("keepAwake");
    for (const std::string body :
         {R"({"duration":"60"})", R"({"duration":60.5})", R"({"duration":-1e308})",
          R"({"duration":{"seconds":60}})", R"({"duration":[60]})", R"({"duration":60} x)",
          "not json", "[60]", "60", R"("60")", R"({"Duration":60})", R"({"seconds":60})",
          R"({"duration":60,"duration":0})", R"({"duration":0,"duration":60})",
          R"({"duration":60,"force":true})"}) {
        SCOPED_TRACE(body);
        const auto answer = request("POST", "/control/keepawake", body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.json(),
                  (boost::json::value{{"status", false}, {"error", "Invalid duration"}}));
    }
    EXPECT_EQ(launcher.requests().size(), launches);
    EXPECT_TRUE(launcher.signals().empty()) << "the running helper was touched";
    EXPECT_EQ(info().at("keepAwake"), before);
}

TEST_F(KeepAwakeRoutesTest, AnswersOfEveryOutcome) {
    const boost::json::value ok{{"status", true}};
    const auto error = [](const char* text) {
        return boost::json::value{{"status", false}, {"error", text}};
    };
    nextHelper(4242);
    EXPECT_EQ(request("POST", "/control/keepawake", R"({"duration":600})").json(), ok);

    auto answer = request("POST", "/control/keepawake", R"({"duration":-5})");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.json(), error("Invalid duration"));
    EXPECT_TRUE(launcher.signals().empty()) << "the running helper was touched";

    launcher.script(FakeLauncher::exited(2));
    answer = request("POST", "/control/keepawake");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.json(), error("Keep awake failed"));
    EXPECT_EQ(info().at("keepAwake").at("active"), false);

    nextHelper(4243);
    EXPECT_EQ(request("POST", "/control/keepawake").status, 200u);
    console->set(std::nullopt);
    answer = request("POST", "/control/keepawake", R"({"duration":0})");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.json(), error("No active user session"));
    EXPECT_EQ(info().at("keepAwake").at("active"), true) << "a refused request changed the state";

    // Cancel needs nobody at the screen, and says nothing more while off.
    answer = request("POST", "/control/keepawake/cancel");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json(), ok);
    EXPECT_EQ(request("POST", "/control/keepawake/cancel").json(), ok);
    EXPECT_EQ(log.count(disabled(4243)), 1u);
    EXPECT_EQ(info(), (boost::json::value{
                          {"status", true},
                          {"battery", {{"available", false}}},
                          {"keepAwake", {{"active", false}, {"expiresAt", nullptr}}},
                          {"pendingPower", nullptr},
                          {"session", nullptr},
                      }));
}

} // namespace
} // namespace orv::test
