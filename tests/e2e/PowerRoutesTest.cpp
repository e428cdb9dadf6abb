// The power routes of the built daemon, end to end: what each route runs (only logged in
// dry-run mode; fake power tools mounted over the real ones otherwise), and the lock route
// running the helper (a probe program) as a real user who is shown as the console user.
//
// Who is at the console comes from logind's files, which sd-login reads: each daemon gets
// private directories mounted over /run/systemd/{seats,sessions,users} in its own mount
// namespace, and the test writes them while the daemon runs.
#include "DaemonHarness.hpp"
#include "SessionFixtures.hpp"
#include "SystemBusStandIn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef ORV_SESSION_PROBE_PATH
#error "ORV_SESSION_PROBE_PATH must name the built probe program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::FakeSeat;
using orv::e2e::runCommand;
using orv::e2e::SystemBusStandIn;
using orv::e2e::TemporaryDirectory;
using orv::e2e::TestUser;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto lineTimeout = 20s;
constexpr std::uint16_t port = 8190;
const std::string jsonType = "Content-Type: application/json";

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::trunc) << content;
}

// One run of the probe program, from its "probe ..." lines on standard error.
struct ProbeRun {
    std::string identity; // "pid=... uid=... gid=... groups=..."
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // sorted
};

std::vector<ProbeRun> probeRuns(const std::string& standardError) {
    std::vector<ProbeRun> runs;
    std::istringstream lines(standardError);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("probe pid=")) {
            runs.push_back({line.substr(6), {}, {}});
        } else if (!runs.empty() && line.starts_with("probe arg=")) {
            runs.back().arguments.push_back(line.substr(10));
        } else if (!runs.empty() && line.starts_with("probe env=")) {
            runs.back().environment.push_back(line.substr(10));
        }
    }
    for (auto& run : runs) {
        std::sort(run.environment.begin(), run.environment.end());
    }
    return runs;
}

// The value of "key=" in the probe's identity line.
std::string identityField(const std::string& identity, const std::string& key) {
    std::istringstream words(identity);
    for (std::string word; words >> word;) {
        if (word.starts_with(key + "=")) {
            return word.substr(key.size() + 1);
        }
    }
    return {};
}

class PowerRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        // The probe must be reachable by the test user: every directory on its way is 0755.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        fs::create_directories(temp.path() / "bin");
        helperPath = temp.path() / "bin" / "orv-helper";
        fs::copy_file(ORV_SESSION_PROBE_PATH, helperPath);
        fs::permissions(helperPath, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    }

    DaemonOptions options(bool dryRun) const {
        DaemonOptions result;
        result.environment = {{"ORV_CONFIG_DIR", (temp.path() / "config").string()},
                              {"ORV_PORT", std::to_string(port)},
                              {"ORV_HELPER_PATH", helperPath.string()}};
        if (dryRun) {
            result.environment["ORV_DRY_RUN"] = "1";
        }
        result.bindMounts = logind.mounts();
        return result;
    }

    // The log's messages once there are at least `count` (or when the wait times out).
    static std::vector<std::string> waitForMessages(DaemonProcess& daemon, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + lineTimeout;
        auto messages = daemon.logMessages();
        while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            messages = daemon.logMessages();
        }
        return messages;
    }

    static void expectLines(DaemonProcess& daemon, const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            EXPECT_TRUE(daemon.waitForLogMessage(line, lineTimeout)) << "missing: " << line;
        }
    }

    TemporaryDirectory temp;
    fs::path helperPath;
    FakeSeat logind{temp.path() / "logind"};
};

TEST_F(PowerRoutesTest, DryRunLogsWhatEachRouteWouldRunAndRunsNothing) {
    // A logind that holds no inhibitors: nothing is waited for, and nothing more is logged.
    if (const auto reason = SystemBusStandIn::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    SystemBusStandIn systemBus;
    ASSERT_EQ(systemBus.setupError(), "");
    logind.showSession(65534, "nobody", "user");
    auto opts = options(true);
    opts.bindMounts.push_back(systemBus.mount());
    DaemonProcess daemon(temp.path() / "daemon", opts);
    // Every start-up line first: the lines after each request are counted.
    ASSERT_TRUE(daemon.waitUntilStarted(startTimeout)) << daemon.standardError();

    struct Case {
        std::string path;
        std::optional<std::string> body;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"/control/shutdown",
         std::nullopt,
         {"Scheduling shutdown immediately", "Executing shutdown",
          "[dry-run] would execute: /sbin/shutdown -h now"}},
        {"/control/reboot",
         R"({"timeout":0})",
         {"Scheduling reboot immediately", "Executing reboot",
          "[dry-run] would execute: /sbin/shutdown -r now"}},
        {"/control/sleep",
         " ",
         {"Scheduling sleep immediately", "Executing sleep",
          "[dry-run] would execute: /usr/bin/systemctl suspend"}},
        {"/control/hibernate",
         R"({"timeout":-5})",
         {"Scheduling sleep immediately", "Executing sleep",
          "[dry-run] would execute: /usr/bin/systemctl suspend"}},
        {"/control/lock",
         std::nullopt,
         {"Scheduling lock immediately", "Executing lock",
          "[dry-run] would execute: orv-helper lock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto before = daemon.logMessages().size();
        const auto answer = daemon.request("POST", port, c.path, {jsonType}, c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"status":true})");
        // Each action's lines, in order, right after the previous action's: who asked, then
        // what was done.
        const auto messages = waitForMessages(daemon, before + 1 + c.lines.size());
        ASSERT_EQ(messages.size(), before + 1 + c.lines.size())
            << ::testing::PrintToString(messages);
        const auto action = c.lines.front().substr(std::string("Scheduling ").size(),
                                                   c.lines.front().find(' ', 11) - 11);
        EXPECT_TRUE(messages[before].starts_with("Power action " + action +
                                                 " requested from [IPv4]127.0.0.1:"))
            << messages[before];
        EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<long>(before) + 1,
                                           messages.end()),
                  c.lines);
    }
    EXPECT_TRUE(probeRuns(daemon.standardError()).empty()) << "the helper ran in dry-run mode";
    // Asked before each of the four that an inhibitor could block (not before the lock).
    const auto lines = systemBus.logind().lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "LIST"), 4);
}

// The daemon listens on IPv6 as well as IPv4, on the same port, and names IPv6 clients as such.
TEST_F(PowerRoutesTest, IPv6ClientsAreServedAndNamedAsSuch) {
    logind.showSession(65534, "nobody", "user");
    DaemonProcess daemon(temp.path() / "daemon", options(true));
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening on [::]:", startTimeout))
        << ::testing::PrintToString(daemon.logMessages());
    EXPECT_EQ(daemon.request("GET", port, "/info/status", {}, std::nullopt, "[::1]").status, 200);
    const auto answer =
        daemon.request("POST", port, "/control/media/volume-up", {}, std::nullopt, "[::1]");
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(
        daemon.waitForLogMessage("Media key volume-up requested from [IPv6]::1:", lineTimeout))
        << ::testing::PrintToString(daemon.logMessages());
    // And IPv4 clients stay plain IPv4 (not IPv4-mapped IPv6).
    EXPECT_EQ(daemon.request("POST", port, "/control/media/mute").status, 200);
    EXPECT_TRUE(
        daemon.waitForLogMessage("Media key mute requested from [IPv4]127.0.0.1:", lineTimeout));
}

TEST_F(PowerRoutesTest, PowerActionsRunTheSystemToolAfterTheirDelay) {
    // The tools are replaced inside the daemon's own mount namespace only. Where one of them
    // does not exist there is nothing to mount over, and the test does not run.
    for (const char* tool : {"/sbin/shutdown", "/usr/bin/systemctl"}) {
        if (!fs::exists(tool)) {
            GTEST_SKIP() << tool << " does not exist here";
        }
    }
    struct Case {
        std::string path;
        std::optional<std::string> body;
        int toolStatus;
        std::string expectedRun;
        std::vector<std::string> lines;
        std::chrono::milliseconds minimumDelay;
    };
    const Case cases[] = {
        {"/control/reboot",
         R"({"timeout":2})",
         0,
         "/sbin/shutdown -r now",
         {"Scheduling reboot in 2s", "Executing reboot", "reboot command succeeded"},
         1900ms},
        {"/control/shutdown",
         std::nullopt,
         0,
         "/sbin/shutdown -h now",
         {"Scheduling shutdown immediately", "Executing shutdown", "shutdown command succeeded"},
         0ms},
        {"/control/hibernate",
         std::nullopt,
         3,
         "/usr/bin/systemctl suspend",
         {"Scheduling sleep immediately", "Executing sleep", "sleep command failed with status 3"},
         0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TemporaryDirectory run;
        const fs::path record = run.path() / "record";
        const fs::path tool = run.path() / "fake-tool";
        writeFile(tool, "#!/bin/sh\necho \"$0 $*\" >> '" + record.string() + "'\nexit " +
                            std::to_string(c.toolStatus) + "\n");
        fs::permissions(tool, fs::perms::owner_all);

        auto opts = options(false);
        opts.bindMounts.push_back({tool, "/usr/bin/systemctl"});
        opts.bindMounts.push_back({tool, "/sbin/shutdown"}); // a link to systemctl on most systems
        DaemonProcess daemon(run.path() / "daemon", opts);
        ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
            << daemon.standardError();
        // Never ask for a power action unless the daemon sees the fake tools.
        for (const char* path : {"/sbin/shutdown", "/usr/bin/systemctl"}) {
            const auto same =
                runCommand({"/usr/bin/nsenter", "--target", std::to_string(daemon.pid()), "--mount",
                            "--", "/usr/bin/cmp", "-s", tool.string(), path});
            ASSERT_EQ(same.exitCode, 0)
                << path << " is not the fake tool inside the daemon's namespace";
        }

        const auto asked = std::chrono::steady_clock::now();
        const auto answer = daemon.request("POST", port, c.path, {jsonType}, c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"status":true})");
        const auto deadline = asked + lineTimeout;
        while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(record)) << "the tool never ran";
        EXPECT_GE(std::chrono::steady_clock::now() - asked, c.minimumDelay);
        expectLines(daemon, c.lines);
        std::ifstream in(record);
        std::stringstream runs;
        runs << in.rdbuf();
        EXPECT_EQ(runs.str(), c.expectedRun + "\n");
    }
}

TEST_F(PowerRoutesTest, LockRunsTheHelperAsTheConsoleUserInTheSessionEnvironment) {
    if (const auto reason = TestUser::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    TestUser user;
    ASSERT_TRUE(user.exists()) << "could not create the test user";

    logind.showNobody();
    DaemonProcess daemon(temp.path() / "daemon", options(false));
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    const auto lock = [&] { return daemon.request("POST", port, "/control/lock"); };
    const std::string unavailable = R"({"status":false,"error":"No active user session"})";

    // Nobody at the console, a login screen, root's session: 503 and nothing is scheduled.
    EXPECT_EQ(lock().status, 503);
    logind.showSession(user.uid(), user.name(), "greeter");
    EXPECT_EQ(lock().body, unavailable);
    logind.showSession(0, "root", "user");
    EXPECT_EQ(lock().status, 503);

    // The user's session: the helper runs as the user, with the user's groups and only the
    // session's environment.
    logind.showSession(user.uid(), user.name(), "user");
    const auto answer = lock();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"status":true})");
    expectLines(daemon, {"Lock screen succeeded"});

    // A helper that fails.
    writeFile(helperPath.string() + ".status", "3\n");
    EXPECT_EQ(lock().status, 200);
    expectLines(daemon, {"Lock screen failed"});

    const std::vector<std::string> expectedLines{
        "Scheduling lock immediately", "Executing lock", "Lock screen succeeded",
        "Scheduling lock immediately", "Executing lock", "launchctl asuser failed with status 3",
        "Lock screen failed"};
    auto messages = daemon.logMessages();
    // Who asked is a line of its own before each (its client port varies).
    std::erase_if(messages, [](const std::string& line) {
        return line.starts_with("Power action lock requested from [IPv4]");
    });
    const auto first = std::find(messages.begin(), messages.end(), "Scheduling lock immediately");
    EXPECT_EQ(std::vector<std::string>(first, messages.end()), expectedLines);

    const auto runs = probeRuns(daemon.standardError());
    ASSERT_EQ(runs.size(), 2u) << daemon.standardError();
    const auto& run = runs.front();
    EXPECT_EQ(identityField(run.identity, "uid"), std::to_string(user.uid()));
    EXPECT_EQ(identityField(run.identity, "gid"), std::to_string(user.gid()));
    const auto groups = identityField(run.identity, "groups");
    EXPECT_NE(("," + groups + ",").find("," + std::to_string(user.supplementaryGid()) + ","),
              std::string::npos)
        << groups;
    EXPECT_EQ(("," + groups + ",").find(",0,"), std::string::npos)
        << "root's group kept: " << groups;
    EXPECT_EQ(run.arguments, std::vector<std::string>{"lock"});
    const std::string runtime = "/run/user/" + std::to_string(user.uid());
    std::vector<std::string> environment{
        "HOME=" + user.home(),
        "USER=" + user.name(),
        "LOGNAME=" + user.name(),
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin",
        "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
        "DISPLAY=:7",
        "XDG_SESSION_ID=c7",
    };
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(run.environment, environment)
        << "nothing of the daemon's own environment may reach it";
}

} // namespace
