// `orv-helper keepawake start` against a fake logind on a private system bus
// (enforcing polkit's policy for a process outside any session, as the helper
// the daemon starts is) and a fake ScreenSaver on a private session bus: the
// idle inhibitor and the ScreenSaver inhibition are taken, held until a stop
// request or the end of the duration, and released.

#include "KeepAwakeCommand.hpp"
#include "helper_cli_support.hpp"
#include "platform/linux/SdBus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace orv::helper {
namespace {

using namespace orv::helper::test;

const std::string inhibitIdle = "INHIBIT idle|Orvane Server|Remote keep-awake request|block";
const std::string screenSaverInhibit = "INHIBIT Orvane Server|Remote keep-awake request 42";

class HelperKeepAwake : public FakeSessionPeersTest {
protected:
    // Starts the helper with the private buses (or, for a bus given as false, a
    // bus that does not exist) and nothing else of the machine.
    std::unique_ptr<ChildProcess> startHelper(const std::vector<std::string>& words,
                                              const std::string& name, bool withSessionBus = true,
                                              bool withSystemBus = true) {
        const std::vector<std::string> environment = {
            "DBUS_SYSTEM_BUS_ADDRESS=" +
                (withSystemBus ? systemBus_->address() : "unix:path=" + dir_.file("no-bus")),
            "DBUS_SESSION_BUS_ADDRESS=" +
                (withSessionBus ? sessionBus_->address() : "unix:path=" + dir_.file("no-bus")),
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

    static std::string held(const ChildProcess& helper) {
        return "HELD idle pid=" + std::to_string(helper.pid()) +
               " uid=" + std::to_string(::getuid());
    }
    static std::string released(const ChildProcess& helper) {
        return "RELEASED idle pid=" + std::to_string(helper.pid());
    }
};

// The fake refuses what polkit refuses to a process outside any session, and
// grants what it grants.
TEST_F(HelperKeepAwake, TheFakeLogindEnforcesThePolicyOutsideASession) {
    auto bus = connectBus(BusKind::system, systemBus_->address());
    ASSERT_TRUE(bus.has_value()) << bus.error();
    struct Case {
        const char* what;
        const char* mode;
        bool granted;
    };
    for (const auto& c :
         {Case{"idle", "block", true}, Case{"sleep", "block", false}, Case{"sleep", "delay", true},
          Case{"shutdown", "block", false}, Case{"idle:sleep", "block", false},
          Case{"handle-lid-switch", "block", false}}) {
        SdBusError error;
        sd_bus_message* reply = nullptr;
        const int result =
            sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", error.get(), &reply,
                               "ssss", c.what, "test", "policy", c.mode);
        sd_bus_message_unref(reply);
        EXPECT_EQ(result >= 0, c.granted) << c.what << " " << c.mode;
        if (!c.granted) {
            EXPECT_EQ(error.describe(result), "Access denied");
        }
    }
}

class HelperKeepAwakeStopSignal : public HelperKeepAwake,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(HelperKeepAwakeStopSignal, HoldsTheIdleLockAndTheScreenSaverUntilTheSignal) {
    auto helper = startHelper({"keepawake", "start"}, "helper");
    ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));

    EXPECT_TRUE(logind_->waitForLine(held(*helper)));
    EXPECT_TRUE(contains(logind_->lines(), inhibitIdle));
    EXPECT_TRUE(screenSaver_->waitForLine(screenSaverInhibit));

    // Still held a while later: nothing ends the wait but the stop request.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(helper->running());
    EXPECT_FALSE(contains(logind_->lines(), released(*helper)));

    helper->signal(GetParam());
    EXPECT_EQ(helper->exitCode(10s), 0);
    EXPECT_TRUE(logind_->waitForLine(released(*helper)));
    EXPECT_TRUE(screenSaver_->waitForLine("UNINHIBIT 42"));
    // Never a lock that the policy refuses.
    for (const auto& line : logind_->lines()) {
        EXPECT_FALSE(line.starts_with("INHIBIT sleep") || line.starts_with("REFUSED")) << line;
    }
    EXPECT_EQ(readFile(dir_.file("helper.out")), "");
    EXPECT_EQ(readFile(dir_.file("helper.err")), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, HelperKeepAwakeStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

// A duration ends the keep-awake by itself.
TEST_F(HelperKeepAwake, DurationEndsItByItself) {
    const auto started = std::chrono::steady_clock::now();
    auto helper = startHelper({"keepawake", "start", "2"}, "helper");
    ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));
    EXPECT_EQ(helper->exitCode(4s), 0) << "not ended about two seconds after the start";
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_TRUE(logind_->waitForLine(released(*helper)));
    EXPECT_TRUE(screenSaver_->waitForLine("UNINHIBIT 42"));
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

// Either of the two keeps the computer awake; only when neither can be held
// does the helper fail, with the reasons and then the failure message.
TEST_F(HelperKeepAwake, OneOfTheTwoIsEnoughNeitherIsAFailure) {
    struct Case {
        std::string name;
        bool idleRefused;
        bool systemBus;
        bool sessionBus;
        std::vector<std::string> errors; // empty: it holds
    };
    const Case cases[] = {
        {"idle lock refused", true, true, true, {}},
        {"no system bus", false, false, true, {}},
        {"no session bus", false, true, false, {}},
        {"idle lock refused, no session bus",
         true,
         true,
         false,
         {"logind Inhibit(idle) failed: Inhibitor refused by the test",
          "Failed to connect to session bus: ", "Failed to create IOPM assertions"}},
        {"no bus at all",
         false,
         false,
         false,
         {"Failed to connect to system bus: ", "Failed to connect to session bus: ",
          "Failed to create IOPM assertions"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refusal = dir_.file("refuse-inhibit-idle");
        if (c.idleRefused) {
            writeFile(refusal, "");
        } else {
            ::unlink(refusal.c_str());
        }
        auto helper = startHelper({"keepawake", "start"}, "helper", c.sessionBus, c.systemBus);
        if (c.errors.empty()) {
            ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));
            helper->signal(SIGTERM);
            EXPECT_EQ(helper->exitCode(10s), 0);
            EXPECT_EQ(readFile(dir_.file("helper.err")), "");
            continue;
        }
        EXPECT_EQ(helper->exitCode(15s), 1);
        const auto errors = readLines(dir_.file("helper.err"));
        ASSERT_EQ(errors.size(), c.errors.size()) << readFile(dir_.file("helper.err"));
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
        }
        EXPECT_EQ(readFile(dir_.file("helper.out")), "");
    }
}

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
