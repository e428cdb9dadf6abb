// `orv-helper keepawake start` against a fake logind on a private system bus
// and a fake ScreenSaver on a private session bus: the inhibitors are taken,
// held until a stop request or the end of the duration, and released.

#include "KeepAwakeCommand.hpp"
#include "helper_cli_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace orv::helper {
namespace {

using namespace orv::helper::test;

const std::string inhibitIdle = "INHIBIT idle|Orvane Server|Remote keep-awake request|block";
const std::string inhibitSleep = "INHIBIT sleep|Orvane Server|Remote keep-awake request|block";

class HelperKeepAwake : public FakeSessionPeersTest {
protected:
    // Starts the helper with the private buses (or, withSessionBus false, a
    // session bus that does not exist) and nothing else of the machine.
    std::unique_ptr<ChildProcess> startHelper(const std::vector<std::string>& words,
                                              const std::string& name, bool withSessionBus = true) {
        const std::vector<std::string> environment = {
            "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->address(),
            "DBUS_SESSION_BUS_ADDRESS=" + (withSessionBus
                                               ? sessionBus_->address()
                                               : "unix:path=" + dir_.file("no-session-bus")),
            "PATH=" + dir_.file("no-path"),
        };
        return std::make_unique<ChildProcess>(ORV_HELPER_BINARY, words, environment,
                                              dir_.file(name + ".out"), dir_.file(name + ".err"));
    }

    // Holding: both stop handlers are installed, which happens only once
    // the inhibitors were taken.
    static bool waitUntilHolding(ChildProcess& helper) {
        return waitUntil(
                   [&] {
                       return !helper.running() || (catchesSignal(helper.pid(), SIGTERM) &&
                                                    catchesSignal(helper.pid(), SIGINT));
                   },
                   15s) &&
               helper.running();
    }

    void expectReleased() {
        EXPECT_TRUE(logind_->waitForLine("RELEASED idle"));
        EXPECT_TRUE(logind_->waitForLine("RELEASED sleep"));
    }

};

class HelperKeepAwakeStopSignal : public HelperKeepAwake,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(HelperKeepAwakeStopSignal, HoldsBothInhibitorsUntilTheSignalThenReleasesThem) {
    auto helper = startHelper({"keepawake", "start"}, "helper");
    ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));

    const auto calls = logind_->lines();
    EXPECT_TRUE(contains(calls, inhibitIdle));
    EXPECT_TRUE(contains(calls, inhibitSleep));
    EXPECT_TRUE(screenSaver_->waitForLine("INHIBIT Orvane Server|Remote keep-awake request 42"));

    // Still held a while later: nothing ends the wait but the stop request.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(helper->running());
    EXPECT_FALSE(contains(logind_->lines(), "RELEASED idle"));
    EXPECT_FALSE(contains(logind_->lines(), "RELEASED sleep"));

    helper->signal(GetParam());
    EXPECT_EQ(helper->exitCode(10s), 0);
    expectReleased();
    EXPECT_TRUE(screenSaver_->waitForLine("UNINHIBIT 42"));
    EXPECT_EQ(readFile(dir_.file("helper.out")), "");
    EXPECT_EQ(readFile(dir_.file("helper.err")), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, HelperKeepAwakeStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

// A duration ends the keep-awake by itself. Without a session bus there is
// no ScreenSaver inhibition, which does not matter.
TEST_F(HelperKeepAwake, DurationEndsItByItself) {
    const auto started = std::chrono::steady_clock::now();
    auto helper = startHelper({"keepawake", "start", "2"}, "helper", false);
    ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));
    EXPECT_EQ(helper->exitCode(4s), 0) << "not ended about two seconds after the start";
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 1900ms);
    expectReleased();
    EXPECT_EQ(readFile(dir_.file("helper.err")), "");
}

// 0, -0 and a duration too large to ever run out all mean "no limit"; a
// one-second keep-awake started alongside shows time has passed.
TEST_F(HelperKeepAwake, ZeroAndHugeDurationsHaveNoLimit) {
    auto timed = startHelper({"keepawake", "start", "1"}, "timed");
    auto zero = startHelper({"keepawake", "start", "0"}, "zero");
    auto minusZero = startHelper({"keepawake", "start", "-0"}, "minus-zero");
    auto huge = startHelper({"keepawake", "start", "9223372036854775807", "ignored"}, "huge");
    for (ChildProcess* helper : {zero.get(), minusZero.get(), huge.get()}) {
        ASSERT_TRUE(waitUntilHolding(*helper));
    }
    EXPECT_EQ(timed->exitCode(10s), 0);
    std::this_thread::sleep_for(1500ms);
    for (ChildProcess* helper : {zero.get(), minusZero.get(), huge.get()}) {
        EXPECT_TRUE(helper->running());
        helper->signal(SIGTERM);
    }
    for (ChildProcess* helper : {zero.get(), minusZero.get(), huge.get()}) {
        EXPECT_EQ(helper->exitCode(10s), 0);
    }
}

class HelperKeepAwakeRefused : public HelperKeepAwake,
                               public ::testing::WithParamInterface<std::string> {};

// Either inhibitor refused: both creations were attempted, the message is
// written, the helper ends with 1 without waiting, and the granted
// inhibitor ends with the process.
TEST_P(HelperKeepAwakeRefused, WritesTheFailureAndExitsOne) {
    writeFile(dir_.file("refuse-inhibit-" + GetParam()), "");
    auto helper = startHelper({"keepawake", "start"}, "helper");
    EXPECT_EQ(helper->exitCode(15s), 1);
    const auto calls = logind_->lines();
    EXPECT_TRUE(contains(calls, inhibitIdle));
    EXPECT_TRUE(contains(calls, inhibitSleep));
    EXPECT_TRUE(contains(calls, "REFUSED-INHIBIT " + GetParam()));
    const std::string granted = GetParam() == "idle" ? "sleep" : "idle";
    EXPECT_TRUE(logind_->waitForLine("RELEASED " + granted));
    const std::string errors = readFile(dir_.file("helper.err"));
    EXPECT_TRUE(errors.ends_with("\nFailed to create IOPM assertions\n")) << errors;
    EXPECT_NE(
        errors.find("logind Inhibit(" + GetParam() + ") failed: Inhibitor refused by the test"),
        std::string::npos)
        << errors;
    EXPECT_EQ(readFile(dir_.file("helper.out")), "");
}

INSTANTIATE_TEST_SUITE_P(Inhibitors, HelperKeepAwakeRefused, ::testing::Values("idle", "sleep"));

// Until the inhibitors exist a stop request keeps its default effect: it
// ends the helper at once.
TEST_F(HelperKeepAwake, SignalWhileCreatingEndsTheProcessAtOnce) {
    writeFile(dir_.file("delay-inhibit"), "");
    auto helper = startHelper({"keepawake", "start"}, "helper");
    ASSERT_TRUE(logind_->waitForLine("DELAYING idle", 15s));
    helper->signal(SIGTERM);
    const auto status = helper->waitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

// The command itself, against a fake of the assertions and in this process.
class FakeAssertions final : public PowerAssertions {
public:
    explicit FakeAssertions(bool grant) : grant_(grant) {}
    bool create() override {
        ++creations;
        return grant_;
    }
    void release() override { ++releases; }

    std::atomic<int> creations{0};
    std::atomic<int> releases{0};

private:
    bool grant_;
};

// Puts back the test runner's dispositions of the two stop signals.
class SignalDispositionsRestored {
public:
    SignalDispositionsRestored() {
        ::sigaction(SIGTERM, nullptr, &term_);
        ::sigaction(SIGINT, nullptr, &interrupt_);
    }
    ~SignalDispositionsRestored() {
        ::sigaction(SIGTERM, &term_, nullptr);
        ::sigaction(SIGINT, &interrupt_, nullptr);
    }

private:
    struct sigaction term_ {};
    struct sigaction interrupt_ {};
};

bool stopHandlerInstalled(int signalNumber) {
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

TEST(HelperKeepAwakeCommand, RefusedAssertionsEndAtOnceWithoutReleaseOrHandlers) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(false);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runKeepAwake(assertions, std::nullopt), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to create IOPM assertions\n");
    EXPECT_EQ(assertions.creations, 1);
    EXPECT_EQ(assertions.releases, 0);
    EXPECT_FALSE(stopHandlerInstalled(SIGTERM));
    EXPECT_FALSE(stopHandlerInstalled(SIGINT));
}

TEST(HelperKeepAwakeCommand, DurationReleasesOnceAfterItRanOut) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runKeepAwake(assertions, 1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(assertions.creations, 1);
    EXPECT_EQ(assertions.releases, 1);
}

TEST(HelperKeepAwakeCommand, StopSignalEndsTheWaitAndReleases) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(true);
    std::thread stopper([&] {
        // Signal only once the handler is in place; before that SIGTERM
        // would end this test program.
        if (waitUntil([] { return stopHandlerInstalled(SIGTERM) && stopHandlerInstalled(SIGINT); },
                      10s)) {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(assertions.releases, 0) << "released while it should hold";
            ::kill(::getpid(), SIGTERM);
        }
    });
    EXPECT_EQ(runKeepAwake(assertions, std::nullopt), 0);
    stopper.join();
    EXPECT_EQ(assertions.releases, 1);
}

} // namespace
} // namespace orv::helper
