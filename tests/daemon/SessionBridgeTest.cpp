// The session bridge: who the console user is, the per-user command lines of both systems, the
// environment a user's process gets, the helper and media adapter launches and their failures.
#include "AwaitSupport.hpp"
#include "ControlTestSupport.hpp"

#include "control/SessionBridge.hpp"
#include "control/UserCommandLine.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/LoginConsoleUserQuery.hpp"
#include "platform/linux/PasswdUserAccounts.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"
#include "platform/linux/SpawnProcessLauncher.hpp"
#include "platform/macos/LaunchctlUserLaunch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ConsoleUser;
using platform::LoginSession;
using platform::ProcessRequest;
using platform::UserAccount;

const std::string userPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";
const std::vector<std::string> launchEnvironment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

class FakeLoginView final : public platform::LoginView {
public:
    std::optional<LoginSession> session;
    std::optional<LoginSession> activeSession(std::string_view seat) const override {
        return seat == "seat0" ? session : std::nullopt;
    }
};

void makeSocket(const fs::path& path, uid_t owner) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
}

TEST(ConsoleUser, ActiveSeat0SessionOfARealUserOnly) {
    TemporaryDirectory runtimeRoot;
    // A Wayland session's user must own its socket; as root the test can hand it to anyone.
    const uid_t waylandUser = ::geteuid() == 0 ? 4242 : ::geteuid();
    const fs::path waylandRuntime = runtimeRoot.path() / std::to_string(waylandUser);
    fs::create_directories(waylandRuntime);
    std::ofstream(waylandRuntime / "wayland-0") << "a file, not a socket";
    std::ofstream(waylandRuntime / "wayland-1.lock");
    makeSocket(waylandRuntime / "wayland-2", waylandUser);
    makeSocket(waylandRuntime / "wayland-1", waylandUser);
    const std::string runtime1000 = (runtimeRoot.path() / "1000").string();
    const std::string runtimeWayland = waylandRuntime.string();

    struct Case {
        const char* name;
        std::optional<LoginSession> session;
        std::optional<ConsoleUser> expected;
    };
    const Case cases[] = {
        {"no seat0 (headless)", std::nullopt, std::nullopt},
        {"login screen", LoginSession{"c1", 115, "greeter", "x11", ":0"}, std::nullopt},
        {"root's session", LoginSession{"c2", 0, "user", "x11", ":0"}, std::nullopt},
        {"X11 session", LoginSession{"3", 1000, "user", "x11", ":1"},
         ConsoleUser{1000,
                     {"XDG_RUNTIME_DIR=" + runtime1000,
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime1000 + "/bus", "DISPLAY=:1",
                      "XDG_SESSION_ID=3"}}},
        {"text console, class unknown", LoginSession{"4", 1000, "", "tty", ""},
         ConsoleUser{1000,
                     {"XDG_RUNTIME_DIR=" + runtime1000,
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime1000 + "/bus",
                      "XDG_SESSION_ID=4"}}},
        {"Wayland session: its lowest-numbered socket",
         LoginSession{"5", waylandUser, "user", "wayland", ""},
         ConsoleUser{waylandUser,
                     {"XDG_RUNTIME_DIR=" + runtimeWayland,
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeWayland + "/bus",
                      "WAYLAND_DISPLAY=wayland-1", "XDG_SESSION_ID=5"}}},
        {"Wayland session without a socket yet", LoginSession{"6", 1000, "user", "wayland", ""},
         ConsoleUser{1000,
                     {"XDG_RUNTIME_DIR=" + runtime1000,
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime1000 + "/bus",
                      "XDG_SESSION_ID=6"}}},
    };
    auto view = std::make_shared<FakeLoginView>();
    platform::LoginConsoleUserQuery query(view, runtimeRoot.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view->session = c.session;
        const auto user = query.consoleUser();
        ASSERT_EQ(user.has_value(), c.expected.has_value());
        if (user) {
            EXPECT_EQ(user->uid, c.expected->uid);
            EXPECT_EQ(user->sessionEnvironment, c.expected->sessionEnvironment);
        }
    }
}

TEST(UserCommandLine, ShellQuoting) {
    const std::pair<std::string, std::string> cases[] = {
        {"orv-helper", "'orv-helper'"},
        {"/tmp/it's/orv-helper", R"('/tmp/it'\''s/orv-helper')"},
        {"''", R"(''\'''\''')"},
        {"", "''"},
        {"$(reboot) `x` \"y\" ; & | \\", "'$(reboot) `x` \"y\" ; & | \\'"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(UserCommandLine::shellQuoted(text), quoted) << text;
}

TEST(UserCommandLine, ProcessIDParsing) {
    const std::pair<std::string, std::optional<pid_t>> cases[] = {
        {"4242\n", 4242},
        {"+4242", 4242},
        {" \t4242\r\n\n", 4242},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"abc", std::nullopt},
        {"4242abc", std::nullopt},
        {"42 43", std::nullopt},
        {"4294967296", std::nullopt},
        {"2147483648", std::nullopt},
        {"+", std::nullopt},
        {"++4242", std::nullopt},
        // A signal to 0, -1 or a negative number reaches whole process groups, or everything.
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"-4242", std::nullopt},
    };
    for (const auto& [output, pid] : cases)
        EXPECT_EQ(UserCommandLine::parseProcessID(output), pid) << '"' << output << '"';
}

TEST(UserCommandLine, CommandLinesOfBothSystems) {
    const platform::LaunchctlUserLaunch macOS;
    const platform::SetprivUserLaunch setpriv;
    const std::vector<std::string> macEnvironment{"HOME=/Users/user1", "USER=user1",
                                                  "LOGNAME=user1", userPath};
    const std::string installed = "/usr/local/libexec/orvane-server/orv-helper";

    // Waiting form: no shell, every piece its own argument.
    EXPECT_EQ(
        UserCommandLine::waitingCommand(macOS, {501, 20}, macEnvironment, installed, {"lock"}),
        (std::vector<std::string>{"/bin/launchctl", "asuser", "501", "/usr/bin/env",
                                  "HOME=/Users/user1", "USER=user1", "LOGNAME=user1", userPath,
                                  installed, "lock"}));
    EXPECT_EQ(UserCommandLine::waitingCommand(setpriv, {1000, 100}, {"HOME=/home/ann"}, installed,
                                              {"mediakey", "mute"}),
              (std::vector<std::string>{"/usr/bin/setpriv", "--reuid=1000", "--regid=100",
                                        "--init-groups", "--", "/usr/bin/env", "HOME=/home/ann",
                                        installed, "mediakey", "mute"}));
    // No account entry: no environment, and on Linux the user ID stands in for the group.
    EXPECT_EQ(
        UserCommandLine::waitingCommand(setpriv, {1000, std::nullopt}, {}, installed, {"lock"}),
        (std::vector<std::string>{"/usr/bin/setpriv", "--reuid=1000", "--regid=1000",
                                  "--init-groups", "--", "/usr/bin/env", installed, "lock"}));

    // Detached form: shell text, everything quoted, the job's PID echoed.
    const std::pair<std::string, std::string> detached[] = {
        {UserCommandLine::detachedCommand(macOS, {501, 20}, macEnvironment, installed,
                                          {"keepawake", "start", "3600"}),
         "launchctl asuser 501 /usr/bin/env 'HOME=/Users/user1' 'USER=user1' 'LOGNAME=user1' "
         "'PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin' "
         "'/usr/local/libexec/orvane-server/orv-helper' 'keepawake' 'start' '3600' "
         ">/dev/null 2>&1 & echo $!"},
        {UserCommandLine::detachedCommand(setpriv, {1000, 100}, {"HOME=/home/o'neil"},
                                          "/tmp/it's/orv-helper", {"keepawake", "start"}),
         "/usr/bin/setpriv --reuid=1000 --regid=100 --init-groups -- /usr/bin/env "
         R"('HOME=/home/o'\''neil' '/tmp/it'\''s/orv-helper' 'keepawake' 'start' )"
         ">/dev/null 2>&1 & echo $!"},
        // No account entry, no arguments: the empty lists leave two spaces each.
        {UserCommandLine::detachedCommand(macOS, {502, std::nullopt}, {}, installed, {}),
         "launchctl asuser 502 /usr/bin/env  '/usr/local/libexec/orvane-server/orv-helper'  "
         ">/dev/null 2>&1 & echo $!"},
    };
    for (const auto& [text, expected] : detached)
        EXPECT_EQ(text, expected);
}

// The bridge over fakes: user 1000 (ann) is at the console, user 501 has an account but is not
// at the console, user 777 has no account.
class SessionBridgeTest : public ::testing::Test {
protected:
    SessionBridgeTest() {
        fs::create_directories(scratch.path() / "bin");
        resetHelper();
        console->set(annAtTheConsole);
    }

    // An executable helper at the path ORV_HELPER_PATH names.
    void resetHelper() {
        fs::remove_all(helper);
        std::ofstream(helper) << "#!/bin/sh\n";
        fs::permissions(helper, fs::perms::owner_all);
    }

    void makeAdapterBundle() {
        fs::create_directories(adapterBase / "MediaRemoteAdapter.framework");
        for (const char* name : {"mediaremote-adapter.pl", "MediaRemoteAdapterTestClient"}) {
            std::ofstream(adapterBase / name) << "#!/bin/sh\n";
            fs::permissions(adapterBase / name, fs::perms::owner_all);
        }
    }

    // The waiting command line that runs `words` as ann.
    std::vector<std::string> asAnn(std::vector<std::string> words) const {
        std::vector<std::string> arguments{"--reuid=1000", "--regid=1000", "--init-groups", "--",
                                           "/usr/bin/env"};
        arguments.insert(arguments.end(), annEnvironment.begin(), annEnvironment.end());
        arguments.insert(arguments.end(), words.begin(), words.end());
        return arguments;
    }

    const ConsoleUser annAtTheConsole{1000, {"XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=:0"}};
    const std::vector<std::string> annEnvironment{
        "HOME=/home/ann", "USER=ann", "LOGNAME=ann", userPath, "XDG_RUNTIME_DIR=/run/user/1000",
        "DISPLAY=:0"};

    TemporaryDirectory scratch;
    fs::path adapterBase = scratch.path() / "MediaRemoteAdapter";
    std::string helper = (scratch.path() / "bin" / "orv-helper").string();
    ScopedEnvironment helperVariable{"ORV_HELPER_PATH", helper};
    TestLog log;
    FakeLauncher launcher;
    std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
    SessionBridge bridge{log.logger, launcher,
                         SessionBridge::Platform{
                             .console = console,
                             .accounts = std::make_shared<FakeAccounts>(std::vector<UserAccount>{
                                 {1000, 1000, "ann", "/home/ann"}, {501, 20, "bob", "/home/bob"}}),
                             .launchForm = std::make_shared<platform::SetprivUserLaunch>(),
                         },
                         adapterBase.string()};
};

TEST_F(SessionBridgeTest, HelperPathComesFromTheEnvironmentUnlessEmpty) {
    const std::string installed = "/usr/local/libexec/orvane-server/orv-helper";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, installed},
        {"", installed},
        {"/opt/it's here/orv-helper", "/opt/it's here/orv-helper"},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnvironment variable("ORV_HELPER_PATH", value);
        EXPECT_EQ(bridge.helperExecutablePath(), expected);
    }
    EXPECT_EQ(bridge.mediaRemoteAdapterBase(), adapterBase.string());
    EXPECT_EQ(SessionBridge::defaultMediaRemoteAdapterBase(),
              "/usr/local/libexec/orvane-server/MediaRemoteAdapter");
}

TEST_F(SessionBridgeTest, UserEnvironmentAddsTheSessionOnlyForTheConsoleUser) {
    EXPECT_EQ(bridge.userEnvironment(1000), annEnvironment);
    EXPECT_EQ(bridge.userEnvironment(501),
              (std::vector<std::string>{"HOME=/home/bob", "USER=bob", "LOGNAME=bob", userPath}));
    EXPECT_TRUE(bridge.userEnvironment(777).empty());
}

TEST_F(SessionBridgeTest, RunHelperStartsItAsTheConsoleUserWithOnlyTheUserEnvironment) {
    ScopedEnvironment secret("ORV_SECRET_OF_THE_DAEMON", "1");
    EXPECT_TRUE(awaitResult(bridge.runHelper({"lock"})));
    EXPECT_TRUE(awaitResult(bridge.runHelper({"lock"})));

    const auto requests = launcher.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.executable, "/usr/bin/setpriv");
        EXPECT_EQ(request.arguments, asAnn({helper, "lock"}));
        EXPECT_EQ(request.environment, launchEnvironment);
        EXPECT_EQ(request.standardOutput, ProcessRequest::Stream::inherit);
        EXPECT_EQ(request.standardError, ProcessRequest::Stream::inherit);
    }
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(SessionBridgeTest, RunHelperFailuresAreOneLogLineEach) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<platform::ProcessOutcome> outcome; // none: nothing may be started
        std::string line;
    };
    const std::string notFound = "Helper binary not found or not executable at ";
    const Case cases[] = {
        {"nobody at the console", [&] { console->set(std::nullopt); }, std::nullopt,
         "No active user session for helper launch"},
        {"helper not executable", [&] { fs::permissions(helper, fs::perms::owner_read); },
         std::nullopt, notFound + helper},
        {"helper is a directory",
         [&] {
             fs::remove(helper);
             fs::create_directory(helper);
         },
         std::nullopt, notFound + helper},
        {"setpriv cannot start", [] {},
         std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
         "launchctl asuser error: No such file or directory"},
        {"helper exits 1", [] {}, FakeLauncher::exited(1), "launchctl asuser failed with status 1"},
        {"helper killed", [] {}, FakeLauncher::exited(SIGKILL, "", true),
         "launchctl asuser failed with status 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetHelper();
        console->set(annAtTheConsole);
        c.arrange();
        if (c.outcome)
            launcher.script(*c.outcome);
        const auto logged = log.messages().size();
        const auto launched = launcher.requests().size();
        EXPECT_FALSE(awaitResult(bridge.runHelper({"lock"})));
        const auto messages = log.messages();
        EXPECT_EQ(
            std::vector<std::string>(messages.begin() + static_cast<long>(logged), messages.end()),
            (std::vector<std::string>{c.line}));
        EXPECT_EQ(launcher.requests().size() - launched, c.outcome ? 1u : 0u);
    }
}

// A helper that reports while it runs: the waiting command line, its output handed over.
TEST_F(SessionBridgeTest, StartHelperHandsTheRunningHelperOver) {
    std::optional<pid_t> started;
    std::optional<platform::ProcessOutcome> ended;
    ASSERT_TRUE(bridge.startHelper(
        {"notify", "--title", "it's"},
        [&](platform::RunningProcess running) {
            started = running.pid;
            EXPECT_TRUE(running.standardOutput.isOpen());
        },
        [&](platform::ProcessOutcome outcome) { ended = std::move(outcome); }));
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(ended.has_value()) << "reported its end while it runs";
    const auto request = launcher.requestOf(*started);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->executable, "/usr/bin/setpriv");
    EXPECT_EQ(request->arguments, asAnn({helper, "notify", "--title", "it's"}));
    EXPECT_EQ(request->environment, launchEnvironment);
    EXPECT_EQ(request->standardOutput, ProcessRequest::Stream::handOver);
    EXPECT_EQ(request->standardError, ProcessRequest::Stream::inherit);
    ASSERT_TRUE(launcher.finish(*started, FakeLauncher::exited(3)));
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_EQ((*ended)->status, 3);
    EXPECT_TRUE(log.messages().empty());

    // Nothing to start: one line, and neither callback.
    console->set(std::nullopt);
    bool called = false;
    EXPECT_FALSE(bridge.startHelper(
        {"notify"}, [&](platform::RunningProcess) { called = true; },
        [&](platform::ProcessOutcome) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"No active user session for helper launch"});
}

TEST_F(SessionBridgeTest, DetachedLaunchReturnsThePIDTheShellPrints) {
    struct Case {
        platform::ProcessOutcome outcome;
        std::optional<pid_t> pid;
        std::string line; // empty: nothing logged
    };
    const std::string noPID = "Detached helper launch did not return PID";
    const Case cases[] = {
        {FakeLauncher::exited(0, "4242\n"), 4242, ""},
        {FakeLauncher::exited(0, "+4242"), 4242, ""},
        {FakeLauncher::exited(0, ""), std::nullopt, noPID},
        {FakeLauncher::exited(0, "abc"), std::nullopt, noPID},
        {FakeLauncher::exited(0, "4294967296"), std::nullopt, noPID},
        {FakeLauncher::exited(2, "4242\n"), std::nullopt,
         "Detached helper launch failed with status 2"},
        {std::unexpected(std::make_error_code(std::errc::permission_denied)), std::nullopt,
         "Detached helper launch error: Permission denied"},
    };
    for (const auto& c : cases) {
        launcher.script(c.outcome);
        const auto before = log.messages().size();
        EXPECT_EQ(awaitResult(bridge.launchDetachedHelper({"keepawake", "start", "3600"})), c.pid);
        const auto messages = log.messages();
        EXPECT_EQ(messages.size(), before + (c.line.empty() ? 0 : 1));
        if (!c.line.empty() && !messages.empty()) {
            EXPECT_EQ(messages.back(), c.line);
        }
    }
    const auto request = launcher.requests().front();
    EXPECT_EQ(request.executable, "/bin/sh");
    std::string text = "/usr/bin/setpriv --reuid=1000 --regid=1000 --init-groups -- /usr/bin/env";
    for (const auto& entry : annEnvironment)
        text += " '" + entry + "'";
    text += " '" + helper + "' 'keepawake' 'start' '3600' >/dev/null 2>&1 & echo $!";
    EXPECT_EQ(request.arguments, (std::vector<std::string>{"-c", text}));
    EXPECT_EQ(request.environment, launchEnvironment);
    EXPECT_EQ(request.standardOutput, ProcessRequest::Stream::capture);
    EXPECT_EQ(request.standardError, ProcessRequest::Stream::capture);

    console->set(std::nullopt);
    const auto launches = launcher.requests().size();
    EXPECT_EQ(awaitResult(bridge.launchDetachedHelper({"keepawake", "start"})), std::nullopt);
    EXPECT_EQ(log.messages().back(), "No active user session for detached helper launch");
    EXPECT_EQ(launcher.requests().size(), launches);
}

TEST_F(SessionBridgeTest, MediaKeysGoToTheAdapterOrTheHelper) {
    makeAdapterBundle();
    const std::string script = (adapterBase / "mediaremote-adapter.pl").string();
    const std::string framework = (adapterBase / "MediaRemoteAdapter.framework").string();
    const std::string client = (adapterBase / "MediaRemoteAdapterTestClient").string();
    const std::pair<MediaKey, std::vector<std::string>> cases[] = {
        {MediaKey::play, asAnn({"/usr/bin/perl", script, framework, client, "send", "2"})},
        {MediaKey::pause, asAnn({"/usr/bin/perl", script, framework, client, "send", "1"})},
        {MediaKey::stop, asAnn({"/usr/bin/perl", script, framework, client, "send", "3"})},
        {MediaKey::next, asAnn({"/usr/bin/perl", script, framework, client, "send", "4"})},
        {MediaKey::previous, asAnn({"/usr/bin/perl", script, framework, client, "send", "5"})},
        {MediaKey::volumeUp, asAnn({helper, "mediakey", "volume-up"})},
        {MediaKey::volumeDown, asAnn({helper, "mediakey", "volume-down"})},
        {MediaKey::mute, asAnn({helper, "mediakey", "mute"})},
    };
    if (::access("/usr/bin/perl", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/perl is missing";
    for (const auto& [key, arguments] : cases) {
        SCOPED_TRACE(std::string(key.rawValue()));
        const auto before = launcher.requests().size();
        EXPECT_TRUE(awaitResult(bridge.sendMediaKey(key)));
        const auto requests = launcher.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().arguments, arguments);
    }

    // A failed send runs the adapter's self-test, and stays a failure even when that passes.
    launcher.script(FakeLauncher::exited(1));
    launcher.script(FakeLauncher::exited(0));
    const auto before = launcher.requests().size();
    EXPECT_FALSE(awaitResult(bridge.sendMediaKey(MediaKey::next)));
    const auto requests = launcher.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().arguments,
              asAnn({"/usr/bin/perl", script, framework, client, "test"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "launchctl asuser failed with status 1",
                                  "MediaRemote send failed for next; running adapter test",
                              }));
}

TEST_F(SessionBridgeTest, MediaKeysThatCannotBeSentStartNothing) {
    const std::string missing = "MediaRemote adapter bundle missing at " + adapterBase.string();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        MediaKey key;
        std::string line;
    };
    const Case cases[] = {
        {"no bundle", [] {}, MediaKey::play, missing},
        {"framework missing",
         [&] {
             makeAdapterBundle();
             fs::remove(adapterBase / "MediaRemoteAdapter.framework");
         },
         MediaKey::pause, missing},
        {"test client not executable",
         [&] {
             makeAdapterBundle();
             fs::permissions(adapterBase / "MediaRemoteAdapterTestClient", fs::perms::owner_read);
         },
         MediaKey::stop, missing},
        {"nobody at the console",
         [&] {
             makeAdapterBundle();
             console->set(std::nullopt);
         },
         MediaKey::next, "No active user session for media remote command"},
        {"volume key without a helper", [&] { fs::remove(helper); }, MediaKey::volumeUp,
         "Helper binary not found or not executable at " + helper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(adapterBase);
        resetHelper();
        console->set(annAtTheConsole);
        c.arrange();
        EXPECT_FALSE(awaitResult(bridge.sendMediaKey(c.key)));
        EXPECT_EQ(log.messages().back(), c.line);
    }
    EXPECT_TRUE(launcher.requests().empty());
}

// The real thing: setpriv, env and the helper exec one another, so the PID the shell prints is
// the helper's own, and the helper runs as the user.
TEST(SessionBridgeDetached, ThePrintedPIDIsTheHelperRunningAsTheUser) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and /usr/bin/setpriv";
    const uid_t nobody = 65534;
    const auto account = platform::PasswdUserAccounts().account(nobody);
    if (!account)
        GTEST_SKIP() << "no account with user ID 65534";

    TemporaryDirectory scratch;
    // Reachable and writable for the user; the helper's path needs quoting in the shell.
    fs::permissions(scratch.path(), fs::perms::all);
    const fs::path place = scratch.path() / "it's here";
    fs::create_directories(place);
    fs::permissions(place, fs::perms::all);
    const fs::path record = place / "record";
    const fs::path helper = place / "orv-helper";
    std::ofstream(helper) << "#!/bin/sh\necho \"$$ $(id -u) $*\" > \"${0%/*}/record.tmp\"\n"
                          << "mv \"${0%/*}/record.tmp\" \"${0%/*}/record\"\nexec sleep 60\n";
    fs::permissions(helper, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    ScopedEnvironment variable("ORV_HELPER_PATH", helper.string());

    TestLog log;
    platform::ServicesLoop loop("test.services");
    platform::SpawnProcessLauncher launcher(loop);
    auto console = std::make_shared<FakeConsole>();
    console->set(ConsoleUser{nobody, {}});
    SessionBridge bridge(log.logger, launcher,
                         {console, std::make_shared<platform::PasswdUserAccounts>(),
                          std::make_shared<platform::SetprivUserLaunch>()});

    const auto pid = awaitResult(bridge.launchDetachedHelper({"keepawake", "start", "it's"}));
    ASSERT_TRUE(pid.has_value()) << ::testing::PrintToString(log.messages());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::string line;
    std::getline(std::ifstream(record), line);
    ::kill(*pid, SIGTERM); // ours: started by this test
    EXPECT_EQ(line, std::to_string(*pid) + " 65534 keepawake start it's");
}

} // namespace
} // namespace orv::test
