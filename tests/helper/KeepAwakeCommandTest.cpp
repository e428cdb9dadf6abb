// `orv-helper keepawake start` against a fake logind on a private system bus
// (enforcing polkit's policy for a process outside any session, as the helper
// the daemon starts is) and a fake ScreenSaver on a private session bus: the
// idle inhibitor and the ScreenSaver inhibition are taken, held until a stop
// request or the end of the duration, and released.

#include "KeepAwakeCommand.hpp"
#include "FakeClocks.hpp"
#include "FakeSessionPeers.hpp"
#include "platform/linux/SdBus.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <csignal>
#include <future>

namespace orv::helper {
namespace {

using namespace orv::helper::test;

const std::string inhibitIdle = "INHIBIT idle|Orvane Server|Remote keep-awake request|block";
const std::string screenSaverInhibit = "INHIBIT Orvane Server|Remote keep-awake request 42";

class HelperKeepAwake : public FakeSessionPeersTest {
protected:
    // Starts the helper with the private buses (or, for a bus given as false, a
    // bus that does not exist) and nothing else of the machine.
    std::unique_ptr<ChildProcess>
    startHelper(const std::vector<std::string>& words, const std::string& name,
                bool withSessionBus = true, bool withSystemBus = true,
                const std::vector<std::string>& extraEnvironment = {},
                const std::vector<InheritedDescriptor>& inherited = {}) {
        std::vector<std::string> environment = {
            "DBUS_SYSTEM_BUS_ADDRESS=" +
                (withSystemBus ? systemBus_->address() : "unix:path=" + dir_.file("no-bus")),
            "DBUS_SESSION_BUS_ADDRESS=" +
                (withSessionBus ? sessionBus_->address() : "unix:path=" + dir_.file("no-bus")),
            "PATH=" + dir_.file("no-path"),
        };
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        return std::make_unique<ChildProcess>(ORV_HELPER_BINARY, words, environment,
                                              dir_.file(name + ".out"), dir_.file(name + ".err"),
                                              inherited);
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
    SystemClocks clocks;
    ReadinessPipe noPipe;
    EXPECT_EQ(runKeepAwake(assertions, std::nullopt, clocks, noPipe), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to create IOPM assertions\n");
    EXPECT_EQ(assertions.creations, 1);
    EXPECT_EQ(assertions.releases, 0);
    EXPECT_FALSE(stopHandlerInstalled(SIGTERM));
    EXPECT_FALSE(stopHandlerInstalled(SIGINT));
}

TEST(HelperKeepAwakeCommand, DurationReleasesOnceAfterItRanOut) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(true);
    SystemClocks clocks;
    ReadinessPipe noPipe;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runKeepAwake(assertions, 1, clocks, noPipe), 0);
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
    SystemClocks clocks;
    ReadinessPipe noPipe;
    EXPECT_EQ(runKeepAwake(assertions, std::nullopt, clocks, noPipe), 0);
    stopper.join();
    EXPECT_EQ(assertions.releases, 1);
}

bool holdingInThisProcess() {
    return stopHandlerInstalled(SIGTERM) && stopHandlerInstalled(SIGINT);
}

// The command on a thread of its own, with the machine's clocks in the test's hands.
class KeepAwakeOnItsThread {
public:
    KeepAwakeOnItsThread(FakeAssertions& assertions, std::optional<std::int64_t> seconds,
                         ReadinessPipe readiness = {})
        : readiness_(std::move(readiness)) {
        result_ = std::async(std::launch::async, [this, &assertions, seconds] {
            return runKeepAwake(assertions, seconds, clocks, readiness_);
        });
    }
    ~KeepAwakeOnItsThread() {
        if (result_.valid() && !ended(0ms)) {
            clocks.advance(std::chrono::hours(24 * 365 * 100)); // let it end
            result_.wait();
        }
    }

    bool ended(std::chrono::milliseconds within) {
        return result_.wait_for(within) == std::future_status::ready;
    }
    int exitCode() { return result_.get(); }

    FakeClocks clocks;

private:
    ReadinessPipe readiness_;
    std::future<int> result_;
};

// The duration is a moment of the day: a suspend that outlasts it ends the keep-awake as
// soon as the machine resumes, however little time the monotonic clock saw.
TEST(HelperKeepAwakeCommand, ASuspendPastTheEndEndsItAtResume) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(true);
    KeepAwakeOnItsThread command(assertions, 3600);
    ASSERT_TRUE(waitUntil(holdingInThisProcess, 10s));

    command.clocks.advance(30min);
    EXPECT_FALSE(command.ended(300ms)) << "ended after half of the hour";
    command.clocks.suspend(2h);
    ASSERT_TRUE(command.ended(10s)) << "still holding after the resume";
    EXPECT_EQ(command.exitCode(), 0);
    EXPECT_EQ(assertions.releases, 1);
}

TEST(HelperKeepAwakeCommand, WallClockStepsNeitherEndNorProlongIt) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(true);
    KeepAwakeOnItsThread command(assertions, 3600);
    ASSERT_TRUE(waitUntil(holdingInThisProcess, 10s));

    command.clocks.stepWallClock(2h);
    EXPECT_FALSE(command.ended(300ms)) << "the wall clock set forward ended it";
    command.clocks.stepWallClock(-4h);
    command.clocks.advance(3599s);
    EXPECT_FALSE(command.ended(300ms)) << "ended before its hour";
    command.clocks.advance(1s);
    ASSERT_TRUE(command.ended(10s)) << "the wall clock set back prolonged it";
    EXPECT_EQ(command.exitCode(), 0);
    EXPECT_EQ(assertions.releases, 1);
}

// What arrives on a descriptor within a time: the bytes, and whether it reached its end.
struct Arrived {
    std::string bytes;
    bool ended = false;
};

Arrived readFor(int fd, std::chrono::milliseconds timeout, std::size_t enough = SIZE_MAX) {
    Arrived arrived;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (arrived.bytes.size() < enough) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            arrived.ended = true;
            break;
        }
        arrived.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return arrived;
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// A pipe with both ends above the numbers the helper is handed (so that a dup2 to 9 always
// makes a copy).
Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    Pipe pipe{FileDescriptor(::fcntl(ends[0], F_DUPFD_CLOEXEC, 20)),
              FileDescriptor(::fcntl(ends[1], F_DUPFD_CLOEXEC, 20))};
    ::close(ends[0]);
    ::close(ends[1]);
    return pipe;
}

// The byte comes after the stop handlers are in place: with the pipe full, the command stalls
// in writing it, and by then it must already have taken over SIGTERM.
TEST(HelperKeepAwakeCommand, ReportsReadinessAfterTakingOverTheStopSignals) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(true);
    Pipe pipe = makePipe();
    const int flags = ::fcntl(pipe.write.get(), F_GETFL);
    ::fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK);
    std::size_t filler = 0;
    for (char block[512] = {}; ::write(pipe.write.get(), block, sizeof block) > 0;) {
        filler += sizeof block;
    }
    for (char byte = 0; ::write(pipe.write.get(), &byte, 1) > 0;) {
        ++filler;
    }
    ::fcntl(pipe.write.get(), F_SETFL, flags);

    KeepAwakeOnItsThread command(assertions, 60, ReadinessPipe(std::move(pipe.write)));
    EXPECT_TRUE(waitUntil(holdingInThisProcess, 10s)) << "ready before it took over SIGTERM";

    const Arrived arrived = readFor(pipe.read.get(), 10s);
    EXPECT_TRUE(arrived.ended) << "not closed after the byte";
    ASSERT_EQ(arrived.bytes.size(), filler + 1);
    EXPECT_EQ(arrived.bytes.back(), '1');
    EXPECT_EQ(assertions.creations, 1);
    EXPECT_FALSE(command.ended(0ms));
    command.clocks.advance(60s);
    ASSERT_TRUE(command.ended(10s));
    EXPECT_EQ(command.exitCode(), 0);
}

TEST(HelperKeepAwakeCommand, ClosesTheReadinessPipeWithoutTheByteWhenItCannotHold) {
    SignalDispositionsRestored restore;
    FakeAssertions assertions(false);
    Pipe pipe = makePipe();
    ::testing::internal::CaptureStderr();
    KeepAwakeOnItsThread command(assertions, 60, ReadinessPipe(std::move(pipe.write)));
    const Arrived arrived = readFor(pipe.read.get(), 10s);
    EXPECT_TRUE(arrived.ended) << "not closed when it failed";
    EXPECT_EQ(arrived.bytes, "");
    ASSERT_TRUE(command.ended(10s));
    EXPECT_EQ(command.exitCode(), 1);
    ::testing::internal::GetCapturedStderr();
}

// The built helper with ORV_READY_FD naming descriptor 9: the byte comes once it holds both
// inhibitors and has taken over SIGTERM, then the descriptor is closed while it goes on
// holding.
TEST_F(HelperKeepAwake, AHelperThatHoldsWritesOneByteAndClosesTheDescriptor) {
    Pipe pipe = makePipe();
    auto helper = startHelper({"keepawake", "start", "3600"}, "helper", true, true,
                              {"ORV_READY_FD=9"}, {{pipe.write.get(), 9}});
    pipe.write.reset();

    const Arrived first = readFor(pipe.read.get(), 15s, 1);
    ASSERT_EQ(first.bytes, "1") << readFile(dir_.file("helper.err"));
    EXPECT_TRUE(catchesSignal(helper->pid(), SIGTERM)) << "ready before it took over SIGTERM";
    EXPECT_TRUE(contains(logind_->lines(), held(*helper)));
    EXPECT_TRUE(contains(screenSaver_->lines(), screenSaverInhibit));

    const Arrived rest = readFor(pipe.read.get(), 10s);
    EXPECT_TRUE(rest.ended);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(helper->running());

    helper->signal(SIGTERM);
    EXPECT_EQ(helper->exitCode(10s), 0);
    EXPECT_EQ(readFile(dir_.file("helper.err")), "");
    EXPECT_EQ(readFile(dir_.file("helper.out")), "");
}

// Neither inhibitor: the descriptor reaches its end without the byte.
TEST_F(HelperKeepAwake, AHelperThatCannotHoldClosesTheDescriptorWithoutTheByte) {
    Pipe pipe = makePipe();
    auto helper = startHelper({"keepawake", "start"}, "helper", false, false, {"ORV_READY_FD=9"},
                              {{pipe.write.get(), 9}});
    pipe.write.reset();
    const Arrived arrived = readFor(pipe.read.get(), 15s);
    EXPECT_TRUE(arrived.ended);
    EXPECT_EQ(arrived.bytes, "");
    EXPECT_EQ(helper->exitCode(10s), 1);
}

// Stuck while taking its inhibitors: no byte; ended there, the descriptor closes without it.
TEST_F(HelperKeepAwake, AHelperStuckBeforeHoldingNeverConfirms) {
    writeFile(dir_.file("delay-inhibit"), "");
    Pipe pipe = makePipe();
    auto helper = startHelper({"keepawake", "start"}, "helper", true, true, {"ORV_READY_FD=9"},
                              {{pipe.write.get(), 9}});
    pipe.write.reset();
    ASSERT_TRUE(logind_->waitForLine("DELAYING idle", 15s));
    const Arrived meanwhile = readFor(pipe.read.get(), 500ms);
    EXPECT_EQ(meanwhile.bytes, "");
    EXPECT_FALSE(meanwhile.ended);

    helper->signal(SIGTERM);
    const Arrived after = readFor(pipe.read.get(), 10s);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.bytes, "");
}

// Values that name no usable descriptor are ignored: the helper holds as without the
// variable, and writes nowhere.
TEST_F(HelperKeepAwake, UnusableReadinessValuesAreIgnored) {
    enum class AtNine { pipe, file, pipeReadEnd, nothing };
    struct Case {
        const char* name;
        std::string value;
        AtNine atNine;
    };
    const Case cases[] = {
        {"empty", "", AtNine::pipe},
        {"not a number", "nine", AtNine::pipe},
        {"a sign", "+9", AtNine::pipe},
        {"trailing blank", "9 ", AtNine::pipe},
        {"standard error", "2", AtNine::pipe},
        {"standard output", "1", AtNine::pipe},
        {"beyond an int", "4294967305", AtNine::pipe},
        {"a regular file", "9", AtNine::file},
        {"the read end of a pipe", "9", AtNine::pipeReadEnd},
        {"not open", "9", AtNine::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe = makePipe();
        const std::string file = dir_.file("not-a-pipe");
        writeFile(file, "");
        FileDescriptor fileDescriptor(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        std::vector<InheritedDescriptor> inherited;
        switch (c.atNine) {
        case AtNine::pipe:
            inherited.push_back({pipe.write.get(), 9});
            break;
        case AtNine::file:
            inherited.push_back({fileDescriptor.get(), 9});
            break;
        case AtNine::pipeReadEnd:
            inherited.push_back({pipe.read.get(), 9});
            break;
        case AtNine::nothing:
            break;
        }
        auto helper = startHelper({"keepawake", "start"}, "helper", true, true,
                                  {"ORV_READY_FD=" + c.value}, inherited);
        pipe.write.reset();
        ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));
        helper->signal(SIGTERM);
        EXPECT_EQ(helper->exitCode(10s), 0);
        if (c.atNine == AtNine::pipe) {
            EXPECT_EQ(readFor(pipe.read.get(), 10s).bytes, "");
        }
        EXPECT_EQ(readFile(file), "");
        EXPECT_EQ(readFile(dir_.file("helper.err")), "");
        EXPECT_EQ(readFile(dir_.file("helper.out")), "");
    }
}

// Whoever started it stopped listening: writing the byte must not end the helper.
TEST_F(HelperKeepAwake, AReaderThatWentAwayDoesNotEndTheHelper) {
    Pipe pipe = makePipe();
    pipe.read.reset();
    auto helper = startHelper({"keepawake", "start"}, "helper", true, true, {"ORV_READY_FD=9"},
                              {{pipe.write.get(), 9}});
    pipe.write.reset();
    ASSERT_TRUE(waitUntilHolding(*helper)) << readFile(dir_.file("helper.err"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(helper->running());
    helper->signal(SIGTERM);
    EXPECT_EQ(helper->exitCode(10s), 0);
}

// The readiness descriptor is the helper's alone: a program it starts (here the media
// adapter, through perl) sees neither the variable nor the descriptor, so it cannot hold the
// pipe open behind the helper's back.
TEST(HelperReadiness, ProgramsTheHelperStartsDoNotInheritIt) {
    if (::access("/usr/bin/perl", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/perl is not installed";
    }
    TemporaryDirectory dir;
    const std::string bundle = dir.file("MediaRemoteAdapter");
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/MediaRemoteAdapter.framework").c_str(), 0755);
    writeFile(bundle + "/MediaRemoteAdapterTestClient", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(bundle + "/mediaremote-adapter.pl",
              "#!/usr/bin/perl\n"
              "open(my $out, '>>', '" +
                  dir.file("seen") +
                  "') or die;\n"
                  "print $out (defined $ENV{ORV_READY_FD} ? 'variable' : 'no variable'), \"\\n\";\n"
                  "print $out (open(my $fd, '>&=', 9) ? 'descriptor' : 'no descriptor'), \"\\n\";\n"
                  "exit 0;\n",
              0755);
    Pipe pipe = makePipe();
    ChildProcess helper(ORV_HELPER_BINARY, {"mediakey", "play"},
                        {"ORV_READY_FD=9", "ORV_MEDIA_REMOTE_ADAPTER_DIR=" + bundle},
                        dir.file("out"), dir.file("err"), {{pipe.write.get(), 9}});
    pipe.write.reset();
    EXPECT_EQ(helper.exitCode(30s), 0) << readFile(dir.file("err"));
    EXPECT_EQ(readFile(dir.file("seen")), "no variable\nno descriptor\n");
    const Arrived arrived = readFor(pipe.read.get(), 10s);
    EXPECT_TRUE(arrived.ended);
    EXPECT_EQ(arrived.bytes, "");
}

} // namespace
} // namespace orv::helper
