// Keep-awake: the service's states, log lines, timer and helper watch over a fake launcher and
// fake process control, its serialised operations, and the control-info and keep-awake routes
// over real sockets.
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"

#include "control/BatteryStatus.hpp"
#include "control/KeepAwakeRoutes.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/SessionBridge.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/ProcfsProcessControl.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <ctime>
#include <iomanip>
#include <limits>
#include <set>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records signals instead of sending them; a process shows as holding its inhibitors (catching
// SIGTERM) at once unless told otherwise.
class FakeProcesses final : public platform::ProcessControl {
public:
    // `pid` shows as holding only from its `looks`-th look on; none: the system cannot tell.
    void holdAfter(pid_t pid, std::optional<int> looks) {
        std::lock_guard lock(mutex_);
        holdAfter_[pid] = looks;
    }
    std::vector<std::pair<pid_t, int>> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    int looks(pid_t pid) const {
        std::lock_guard lock(mutex_);
        const auto found = looks_.find(pid);
        return found == looks_.end() ? 0 : found->second;
    }

    void sendSignal(pid_t pid, int signal) const override {
        std::lock_guard lock(mutex_);
        signals_.emplace_back(pid, signal);
    }
    std::optional<bool> catchesSignal(pid_t pid, int signal) const override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(signal, SIGTERM);
        const int look = ++looks_[pid];
        const auto found = holdAfter_.find(pid);
        if (found == holdAfter_.end())
            return true;
        if (!found->second)
            return std::nullopt;
        return look >= *found->second;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<pid_t, int>> signals_;
    mutable std::map<pid_t, int> looks_;
    std::map<pid_t, std::optional<int>> holdAfter_;
};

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

// "yyyy-MM-ddTHH:mm:ssZ" with digits where the pattern has letters.
bool isIsoDateTime(const std::string& text) {
    const std::string pattern = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

std::chrono::sys_seconds parseIso(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
    return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&parts)));
}

class KeepAwakeTest : public ::testing::Test, protected ConsoleSession {
protected:
    std::shared_ptr<KeepAwakeService> makeService(bool dryRun) {
        return std::make_shared<KeepAwakeService>(log.logger, bridge, dryRun, loop, launcher,
                                                  processes);
    }
    // The next detached launch prints `pid`.
    void nextHelper(pid_t pid) {
        launcher.script(FakeLauncher::exited(0, std::to_string(pid) + "\n"));
    }
    bool waitUntilLooked(pid_t pid) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (processes->looks(pid) == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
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

    std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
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
    ASSERT_TRUE(service->enable(3600, false).has_value());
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
    ASSERT_TRUE(service->enable(0, true).has_value());
    EXPECT_EQ(launchedCommand(launcher, 1),
              "'" + helper + "' 'keepawake' 'start' >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(processes->signals(), (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}}));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{enabled(4242), disabled(4242), enabled(4243)}));
    EXPECT_EQ(service->keepAwakeInfo().toJSON(),
              (boost::json::value{{"active", true}, {"expiresAt", nullptr}}));

    // 0 seconds only switches it off; so does disable, which says nothing while off.
    ASSERT_TRUE(service->enable(0, false).has_value());
    EXPECT_EQ(launcher.requests().size(), 2u);
    EXPECT_FALSE(service->keepAwakeInfo().active);
    service->disable();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{enabled(4242), disabled(4242),
                                                        enabled(4243), disabled(4243)}));

    // A duration beyond what the date can write: the helper gets it as it is, the expiry is
    // the last writable second.
    const auto most = std::numeric_limits<std::int64_t>::max();
    nextHelper(4244);
    ASSERT_TRUE(service->enable(most, false).has_value());
    EXPECT_EQ(launchedCommand(launcher, 2), "'" + helper + "' 'keepawake' 'start' '" +
                                                std::to_string(most) +
                                                "' >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(service->keepAwakeInfo().expiresAt, "9999-12-31T23:59:59Z");
}

TEST_F(KeepAwakeTest, FailuresLeaveKeepAwakeOff) {
    const auto service = makeService(false);
    nextHelper(4242);
    ASSERT_TRUE(service->enable(0, true).has_value());

    // A negative duration changes nothing: the running helper is not touched.
    const auto invalid = service->enable(-5, false);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), KeepAwakeDurationError::invalidDuration);
    EXPECT_TRUE(processes->signals().empty());
    EXPECT_TRUE(service->keepAwakeInfo().active);

    std::thread ender;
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
        {"the helper ends while taking its inhibitors",
         [&] {
             nextHelper(5002);
             processes->holdAfter(5002, 1000);
             ender = std::thread([&] {
                 if (!waitUntilLooked(5002))
                     ADD_FAILURE() << "the new helper was never looked at";
                 launcher.endProcess(5002);
             });
         },
         {"Keep-awake helper ended right after start (pid 5002)"}},
    };
    pid_t running = 4242;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto before = log.messages().size();
        const auto result = service->enable(30, false);
        if (ender.joinable())
            ender.join();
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

TEST_F(KeepAwakeTest, EnableWaitsUntilTheHelperHoldsItsInhibitors) {
    const auto service = makeService(false);
    nextHelper(4242);
    processes->holdAfter(4242, 5);
    ASSERT_TRUE(service->enable(60, false).has_value());
    EXPECT_EQ(processes->looks(4242), 5);
    EXPECT_TRUE(service->keepAwakeInfo().active);

    // Where nothing can be seen, the helper counts as holding at once.
    nextHelper(4243);
    processes->holdAfter(4243, std::nullopt);
    ASSERT_TRUE(service->enable(60, false).has_value());
    EXPECT_EQ(processes->looks(4243), 1);
    EXPECT_EQ(log.messages().back(), enabled(4243));
}

TEST_F(KeepAwakeTest, TheTimerSwitchesItOffAndSignalsTheHelper) {
    const auto service = makeService(false);
    nextHelper(4242);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(service->enable(1, false).has_value());
    ASSERT_TRUE(log.waitFor(disabled(4242)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(processes->signals(), (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}}));
    EXPECT_FALSE(service->keepAwakeInfo().active);

    // Its end, reported after the signal, is the end that was asked for: no further line.
    launcher.endProcess(4242);
    service->disable(); // a turn of the queue after the report
    EXPECT_EQ(log.messages(), (std::vector<std::string>{enabled(4242), disabled(4242)}));
}

TEST_F(KeepAwakeTest, AHelperThatEndsByItselfSwitchesItOff) {
    const auto service = makeService(false);
    nextHelper(4242);
    ASSERT_TRUE(service->enable(3600, false).has_value());
    launcher.endProcess(4242);
    ASSERT_TRUE(log.waitFor("Keep-awake helper ended by itself (pid 4242)"));
    EXPECT_EQ(service->keepAwakeInfo().toJSON(),
              (boost::json::value{{"active", false}, {"expiresAt", nullptr}}));
    EXPECT_TRUE(processes->signals().empty());
    service->disable();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  enabled(4242), "Keep-awake helper ended by itself (pid 4242)"}));

    // A helper whose own timer ran out a moment before the daemon's: the planned end.
    nextHelper(4243);
    ASSERT_TRUE(service->enable(1, false).has_value());
    std::this_thread::sleep_for(1100ms); // the daemon's timer may or may not have fired
    launcher.endProcess(4243);
    ASSERT_TRUE(log.waitFor(disabled(4243)));
    service->disable();
    EXPECT_EQ(countStartingWith("Keep-awake helper ended by itself"), 1u);
    EXPECT_EQ(log.count(disabled(4243)), 1u);
}

TEST_F(KeepAwakeTest, DryRunKeepsTheStateAndTimerWithoutAHelper) {
    const auto service = makeService(true);
    ASSERT_TRUE(service->enable(1, false).has_value());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[dry-run] keep-awake disabled",
                                                        "[dry-run] keep-awake enabled"}));
    EXPECT_TRUE(service->keepAwakeInfo().active);
    EXPECT_TRUE(service->keepAwakeInfo().expiresAt.has_value());
    ASSERT_TRUE(log.waitFor("[dry-run] keep-awake disabled", 2));
    EXPECT_FALSE(service->keepAwakeInfo().active);
    EXPECT_TRUE(launcher.requests().empty());
    EXPECT_TRUE(processes->signals().empty());
}

// Overlapping requests run one after another: every helper that was started is recorded and
// ended before the next one starts, and the last one is the one that runs.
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
                service->disable();
            if (service->enable(i % 2 == 0 ? 0 : 600, i % 2 == 0).has_value())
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
        }
    }
    EXPECT_EQ(started.size(), static_cast<std::size_t>(requests));
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(processes->signals().size(), static_cast<std::size_t>(requests - 1));
    EXPECT_EQ(launcher.watchCount(), 1u);
    EXPECT_TRUE(service->keepAwakeInfo().active);
}

TEST_F(KeepAwakeTest, StopEndsTheHelperAndRefusesLaterRequests) {
    const auto service = makeService(false);
    nextHelper(4242);
    ASSERT_TRUE(service->enable(0, true).has_value());
    service->stop();
    service->stop();
    EXPECT_EQ(processes->signals(), (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}}));
    const auto refused = service->enable(30, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), KeepAwakeServiceError::helperLaunchFailed);
    EXPECT_EQ(launcher.requests().size(), 1u);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{enabled(4242), disabled(4242),
                                        "Keep-awake not started: the daemon is stopping"}));
}

TEST(ProcfsProcessControl, ReadsTheCaughtSignalsOfAProcess) {
    ScratchDirectory proc;
    const auto status = [&](pid_t pid, const std::string& text) {
        fs::create_directories(proc.path() / std::to_string(pid));
        std::ofstream(proc.path() / std::to_string(pid) / "status") << text;
    };
    status(10, "Name:\torv-helper\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000004002\n");
    status(11, "Name:\tsetpriv\nSigCgt:\t0000000000000000\n");
    status(12, "Name:\tweird\nSigCgt:\tzz\n");
    status(13, "Name:\tno mask\n");
    const platform::ProcfsProcessControl control(proc.path());
    struct Case {
        pid_t pid;
        int signal;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {10, SIGTERM, true},         {10, SIGINT, true},          {10, SIGHUP, false},
        {11, SIGTERM, false},        {12, SIGTERM, std::nullopt}, {13, SIGTERM, std::nullopt},
        {14, SIGTERM, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control.catchesSignal(c.pid, c.signal), c.expected) << c.pid << " " << c.signal;
    // The real thing: this test program does not catch SIGTERM.
    EXPECT_EQ(platform::ProcfsProcessControl().catchesSignal(::getpid(), SIGTERM), false);
}

// The routes over real sockets, with a machine without batteries.
class KeepAwakeRoutesTest : public KeepAwakeTest {
protected:
    void SetUp() override {
        KeepAwakeTest::SetUp();
        registerKeepAwakeRoutes(server.app, service, bridge,
                                std::make_shared<BatteryStatus>(scratch.path() / "no-supplies"));
        server.start();
    }

    HttpAnswer request(const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt,
                       const HeaderList& headers = {{"Content-Type", "application/json"}}) {
        auto client = server.client();
        return client.request(method, path, headers, std::move(body));
    }
    boost::json::value info() { return request("GET", "/control/info").json(); }

    std::shared_ptr<KeepAwakeService> service = makeService(false);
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
        {std::nullopt, {}, indefinite},
        {"{}", json, indefinite},
        {R"({"duration":null})", json, indefinite},
        {R"({"duration":"10"})", json, indefinite},
        {R"({"duration":1.5})", json, indefinite},
        {"not json", json, indefinite},
        {R"({"duration":10})", {{"Content-Type", "text/plain"}}, indefinite},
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
    EXPECT_TRUE(processes->signals().empty()) << "the running helper was touched";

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
                      }));
}

} // namespace
} // namespace orv::test
