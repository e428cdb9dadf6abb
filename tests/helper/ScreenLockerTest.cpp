// The two lock forms, each against fakes only: the Linux form with a fake
// logind, a fake ScreenSaver and a fake xdg-screensaver; the macOS form with
// a stand-in login framework library and fake CGSession and osascript.

#include "platform/linux/LinuxScreenLocker.hpp"
#include "platform/macos/MacScreenLocker.hpp"

#include "FakeSessionPeers.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-login.h>

#include <filesystem>

namespace orv::helper {
namespace {

using namespace orv::helper::test;

// A fake tool: records each argument on its own line followed by "---" into
// LOG, then exits with the number in CODE.
void writeFakeTool(const std::string& path, const std::string& log, const std::string& codeFile) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                  log +
                  "'; done\n"
                  "echo --- >> '" +
                  log +
                  "'\n"
                  "exit $(cat '" +
                  codeFile + "')\n",
              0755);
}

// Runs the locker with standard error captured.
template <typename Locker> std::pair<bool, std::string> lockCapturingErrors(Locker& locker) {
    ::testing::internal::CaptureStderr();
    const bool locked = locker.lockScreen();
    return {locked, ::testing::internal::GetCapturedStderr()};
}

class HelperLinuxLock : public FakeSessionPeersTest {
protected:
    void SetUp() override {
        FakeSessionPeersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        writeFakeTool(xdgScreensaver(), dir_.file("xdg.log"), dir_.file("xdg.code"));
    }

    std::string xdgScreensaver() const { return dir_.file("bin/xdg-screensaver"); }

    LinuxScreenLocker::Options fakeOptions() const {
        LinuxScreenLocker::Options options;
        options.systemBusAddress = systemBus_->address();
        options.sessionBusAddress = sessionBus_->address();
        options.xdgScreensaverPath = xdgScreensaver();
        options.findSessionId = [] { return std::optional<std::string>("c7"); };
        return options;
    }

    // Clears the logs and sets the switches of one case.
    void prepare(bool refuseLogind, bool refuseScreenSaver, int xdgExitCode) {
        for (const char* log : {"logind.log", "screensaver.log", "xdg.log"}) {
            writeFile(dir_.file(log), "");
        }
        std::filesystem::remove(dir_.file("refuse-lock"));
        std::filesystem::remove(dir_.file("refuse-screensaver-lock"));
        if (refuseLogind) {
            writeFile(dir_.file("refuse-lock"), "");
        }
        if (refuseScreenSaver) {
            writeFile(dir_.file("refuse-screensaver-lock"), "");
        }
        writeFile(dir_.file("xdg.code"), std::to_string(xdgExitCode) + "\n");
    }
};

TEST_F(HelperLinuxLock, TriesTheThreeMethodsInOrderUntilOneLocks) {
    const std::string logindRefused = "logind Session.Lock failed: Locking refused by the test\n";
    const std::string screenSaverRefused = "ScreenSaver.Lock failed: Locking refused by the test\n";
    struct Case {
        std::string name;
        bool refuseLogind;
        bool refuseScreenSaver;
        int xdgExitCode;
        bool locked;
        std::vector<std::string> logindCalls;
        std::vector<std::string> screenSaverCalls;
        std::vector<std::string> xdgCalls;
        std::string errors;
    };
    // clang-format off
    const Case cases[] = {
        {"logind locks", false, false, 0, true, {"LOCK c7"}, {}, {}, ""},
        {"logind refuses, ScreenSaver locks", true, false, 0, true, {"REFUSED-LOCK c7"}, {"LOCK"}, {},
         logindRefused},
        {"xdg-screensaver locks", true, true, 0, true, {"REFUSED-LOCK c7"}, {"REFUSED-LOCK"}, {"lock", "---"},
         logindRefused + screenSaverRefused},
        {"all three fail", true, true, 1, false, {"REFUSED-LOCK c7"}, {"REFUSED-LOCK"}, {"lock", "---"},
         logindRefused + screenSaverRefused},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.refuseLogind, c.refuseScreenSaver, c.xdgExitCode);
        LinuxScreenLocker locker(fakeOptions());
        const auto [locked, errors] = lockCapturingErrors(locker);
        EXPECT_EQ(locked, c.locked);
        EXPECT_EQ(errors, c.errors);
        std::vector<std::string> logindCalls = logind_->lines();
        std::erase(logindCalls, "READY");
        std::vector<std::string> screenSaverCalls = screenSaver_->lines();
        std::erase(screenSaverCalls, "READY");
        EXPECT_EQ(logindCalls, c.logindCalls);
        EXPECT_EQ(screenSaverCalls, c.screenSaverCalls);
        EXPECT_EQ(readLines(dir_.file("xdg.log")), c.xdgCalls);
    }
}

// No session to lock, no system bus, no session bus: each method that cannot
// run says why and the next one is tried.
TEST_F(HelperLinuxLock, MethodsThatCannotRunAreReportedAndSkipped) {
    prepare(false, false, 0);
    LinuxScreenLocker::Options noSession = fakeOptions();
    noSession.findSessionId = [] { return std::optional<std::string>(); };
    LinuxScreenLocker withoutSession(noSession);
    auto [locked, errors] = lockCapturingErrors(withoutSession);
    EXPECT_TRUE(locked);
    EXPECT_EQ(errors, "No login session found for logind Session.Lock\n");
    EXPECT_FALSE(contains(logind_->lines(), "LOCK c7"));
    EXPECT_TRUE(contains(screenSaver_->lines(), "LOCK"));

    prepare(false, false, 0);
    LinuxScreenLocker::Options noBuses = fakeOptions();
    noBuses.systemBusAddress = "unix:path=" + dir_.file("no-system-bus");
    noBuses.sessionBusAddress = "unix:path=" + dir_.file("no-session-bus");
    LinuxScreenLocker withoutBuses(noBuses);
    std::tie(locked, errors) = lockCapturingErrors(withoutBuses);
    EXPECT_TRUE(locked);
    EXPECT_EQ(errors, "Failed to connect to system bus: No such file or directory\n"
                      "Failed to connect to session bus: No such file or directory\n");
    EXPECT_EQ(readLines(dir_.file("xdg.log")), (std::vector<std::string>{"lock", "---"}));
}

// The last method: a tool that is missing or not executable is not run; one
// that cannot be started is reported with the system's reason.
TEST_F(HelperLinuxLock, XdgScreensaverThatCannotRunFails) {
    writeFile(dir_.file("refuse-lock"), "");
    writeFile(dir_.file("refuse-screensaver-lock"), "");
    LinuxScreenLocker::Options options = fakeOptions();

    options.xdgScreensaverPath = dir_.file("bin/missing");
    LinuxScreenLocker missing(options);
    EXPECT_FALSE(lockCapturingErrors(missing).first);

    writeFile(dir_.file("bin/not-executable"), "#!/bin/sh\nexit 0\n", 0644);
    options.xdgScreensaverPath = dir_.file("bin/not-executable");
    LinuxScreenLocker notExecutable(options);
    auto [locked, errors] = lockCapturingErrors(notExecutable);
    EXPECT_FALSE(locked);
    EXPECT_EQ(errors.find("Failed to run"), std::string::npos) << errors;

    writeFile(dir_.file("bin/not-a-program"), "this is not a program\n", 0755);
    options.xdgScreensaverPath = dir_.file("bin/not-a-program");
    LinuxScreenLocker unstartable(options);
    std::tie(locked, errors) = lockCapturingErrors(unstartable);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(errors.ends_with("Failed to run " + dir_.file("bin/not-a-program") +
                                 ": Exec format error\n"))
        << errors;
}

// The helper normally runs outside the user's session scope (the daemon
// starts it), so the session comes from XDG_SESSION_ID when its own process
// has none.
TEST(HelperLinuxLockSession, FallsBackToXdgSessionId) {
    char* own = nullptr;
    if (sd_pid_get_session(0, &own) >= 0) {
        std::free(own);
        GTEST_SKIP() << "this test process belongs to a login session; the fallback is not reached";
    }
    ::setenv("XDG_SESSION_ID", "c99", 1);
    EXPECT_EQ(LinuxScreenLocker::findOwnSessionId(), std::optional<std::string>("c99"));
    ::unsetenv("XDG_SESSION_ID");
}

class HelperMacLock : public ::testing::Test {
protected:
    void SetUp() override {
        writeFakeTool(cgSession(), dir_.file("cgsession.log"), dir_.file("cgsession.code"));
        writeFakeTool(osascript(), dir_.file("osascript.log"), dir_.file("osascript.code"));
        ::setenv("ORV_FAKE_SAC_LOG", dir_.file("sac.log").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORV_FAKE_SAC_LOG");
        ::unsetenv("ORV_FAKE_SAC_RESULT");
    }

    // Paths with spaces, like the real CGSession's.
    std::string cgSession() const {
        return dir_.file("Menu Extras/User.menu/Contents/Resources/CGSession");
    }
    std::string osascript() const { return dir_.file("usr bin/osascript"); }

    TemporaryDirectory dir_;
};

TEST_F(HelperMacLock, TriesTheThreeMethodsInOrderUntilOneLocks) {
    const std::vector<std::string> cgSessionRun = {"-suspend", "---"};
    const std::vector<std::string> osascriptRun = {
        "-e",
        "tell application \"System Events\" to keystroke \"q\" using {control down, command down}",
        "---"};
    struct Case {
        std::string name;
        std::string framework;
        std::string sacResult;
        int cgSessionCode;
        bool cgSessionExecutable;
        int osascriptCode;
        bool osascriptExists;
        bool locked;
        bool sacCalled;
        std::vector<std::string> cgSessionCalls;
        std::vector<std::string> osascriptCalls;
        std::string errors;
    };
    const std::string login = ORV_HELPER_FAKE_LOGIN_LIB;
    const std::string noSymbol = ORV_HELPER_FAKE_NOSYM_LIB;
    const std::string missing = dir_.file("login.framework/Versions/Current/login");
    // clang-format off
    const Case cases[] = {
        {"framework locks", login, "0", 0, true, 0, true, true, true, {}, {}, ""},
        {"framework result non-zero", login, "5", 0, true, 0, true, true, true, cgSessionRun, {}, ""},
        {"framework missing", missing, "0", 0, true, 0, true, true, false, cgSessionRun, {},
         "Failed to dlopen login.framework\n"},
        {"symbol missing", noSymbol, "0", 0, true, 0, true, true, false, cgSessionRun, {},
         "SACLockScreenImmediate symbol not found\n"},
        {"CGSession fails, keystroke locks", login, "1", 1, true, 0, true, true, true, cgSessionRun, osascriptRun,
         ""},
        {"CGSession not executable", login, "1", 0, false, 0, true, true, true, {}, osascriptRun, ""},
        {"all three fail", login, "1", 1, true, 1, true, false, true, cgSessionRun, osascriptRun, ""},
        {"osascript missing", login, "1", 1, true, 0, false, false, true, cgSessionRun, {}, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* log : {"sac.log", "cgsession.log", "osascript.log"}) {
            writeFile(dir_.file(log), "");
        }
        writeFile(dir_.file("cgsession.code"), std::to_string(c.cgSessionCode));
        writeFile(dir_.file("osascript.code"), std::to_string(c.osascriptCode));
        ::chmod(cgSession().c_str(), c.cgSessionExecutable ? 0755 : 0644);
        ::setenv("ORV_FAKE_SAC_RESULT", c.sacResult.c_str(), 1);

        MacScreenLocker locker(MacScreenLocker::Paths{
            .loginFramework = c.framework,
            .cgSession = cgSession(),
            .osascript = c.osascriptExists ? osascript() : dir_.file("usr bin/none"),
        });
        const auto [locked, errors] = lockCapturingErrors(locker);
        EXPECT_EQ(locked, c.locked);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(readLines(dir_.file("sac.log")),
                  c.sacCalled ? std::vector<std::string>{"SACLockScreenImmediate"}
                              : std::vector<std::string>{});
        EXPECT_EQ(readLines(dir_.file("cgsession.log")), c.cgSessionCalls);
        EXPECT_EQ(readLines(dir_.file("osascript.log")), c.osascriptCalls);
    }
}

TEST(HelperMacLockPaths, DefaultsAreTheSystemLocations) {
    const MacScreenLocker::Paths paths;
    EXPECT_EQ(paths.loginFramework,
              "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login");
    EXPECT_EQ(paths.cgSession,
              "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession");
    EXPECT_EQ(paths.osascript, "/usr/bin/osascript");
}

} // namespace
} // namespace orv::helper
