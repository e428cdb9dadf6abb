#include "AwaitSupport.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/SpawnProcessLauncher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orv::platform::ProcessOutcome;
using orv::platform::ProcessRequest;
using orv::platform::ServicesLoop;
using orv::platform::SpawnProcessLauncher;
using Stream = ProcessRequest::Stream;

ProcessRequest shell(std::string script) {
    return {.executable = "/bin/sh",
            .arguments = {"-c", std::move(script)},
            .standardOutput = Stream::capture,
            .standardError = Stream::capture};
}

class ProcessLauncherTest : public ::testing::Test {
protected:
    ProcessOutcome run(ProcessRequest request) {
        return orv::test::awaitResult(launcher.run(std::move(request)));
    }

    ServicesLoop loop{"test.services"};
    SpawnProcessLauncher launcher{loop};
};

TEST_F(ProcessLauncherTest, ReportsExitStatusSignalAndBothCapturedStreams) {
    auto exited = run(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(exited) << exited.error().message();
    EXPECT_EQ(exited->status, 3);
    EXPECT_FALSE(exited->signalled);
    EXPECT_EQ(exited->standardOutput, "out");
    EXPECT_EQ(exited->standardError, "err");

    auto killed = run(shell("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->signalled);
    EXPECT_EQ(killed->status, SIGTERM);
    EXPECT_FALSE(killed->succeeded());

    auto ok = run({.executable = "/bin/true"});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->succeeded());
}

TEST_F(ProcessLauncherTest, AProgramThatCannotStartGivesTheSystemError) {
    auto missing = run({.executable = "/nonexistent/orv-helper"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(ProcessLauncherTest, TheChildGetsExactlyItsArgumentsAndEnvironmentAndNoDescriptorOfOurs) {
    // A descriptor of ours without close-on-exec, as sockets of some libraries are.
    const int leaked = ::dup(STDIN_FILENO);
    ASSERT_GE(leaked, 3);
    auto result =
        run({.executable = "/bin/sh",
             .arguments = {"-c", R"(printf '%s|' "$0" "$1" "$ORV_PROBE" "$HOME"; ls /proc/self/fd)",
                           "it's", "two words"},
             .environment = std::vector<std::string>{"ORV_PROBE=yes"},
             .standardOutput = Stream::capture});
    ::close(leaked);
    ASSERT_TRUE(result);
    const auto& out = result->standardOutput;
    EXPECT_TRUE(out.starts_with("it's|two words|yes||")) << out;
    // 0, 1, 2 and the descriptor ls opens for the listing; nothing else.
    const std::string listing = out.substr(out.find("||") + 2);
    EXPECT_EQ(listing, "0\n1\n2\n3\n") << listing;
}

TEST_F(ProcessLauncherTest, LaunchCompletesOnTheLoopAndRunResumesTheCallerOnItsOwnThread) {
    std::promise<bool> seen;
    launcher.launch({.executable = "/bin/true"},
                    [&](ProcessOutcome outcome) { seen.set_value(loop.isCurrent() && outcome); });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());

    const auto caller = std::this_thread::get_id();
    const auto resumedOn = orv::test::awaitResult([&]() -> boost::asio::awaitable<std::thread::id> {
        auto running = launcher.run({.executable = "/bin/true"});
        (void)co_await std::move(running);
        co_return std::this_thread::get_id();
    }());
    EXPECT_EQ(resumedOn, caller);
}

TEST_F(ProcessLauncherTest, PassedDescriptorsBecomeThreeFourAndSoOn) {
    int first[2];
    int second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    auto result = run({.executable = "/bin/sh",
                       .arguments = {"-c", "printf one >&3; printf two >&4; ls /proc/self/fd"},
                       .standardOutput = Stream::capture,
                       .passedDescriptors = {first[1], second[1]}});
    ::close(first[1]);
    ::close(second[1]);
    ASSERT_TRUE(result);
    char text[8] = {};
    EXPECT_EQ(::read(first[0], text, sizeof text), 3);
    EXPECT_STREQ(text, "one");
    std::fill(std::begin(text), std::end(text), '\0');
    EXPECT_EQ(::read(second[0], text, sizeof text), 3);
    EXPECT_STREQ(text, "two");
    // The passed ones and ls's own listing; nothing else of ours.
    EXPECT_EQ(result->standardOutput, "0\n1\n2\n3\n4\n5\n");
    ::close(first[0]);
    ::close(second[0]);
}

// Signals go through the watch's pidfd: they reach the watched process, and once it has ended
// nothing at all (a later process with the same ID is never hit).
TEST_F(ProcessLauncherTest, SignalsThroughAWatchReachOnlyTheWatchedProcess) {
    auto started = run(shell("sleep 30 >/dev/null 2>&1 & echo $!"));
    ASSERT_TRUE(started);
    const pid_t pid = std::stoi(started->standardOutput);
    std::promise<void> ended;
    auto watch = launcher.watchExit(pid, [&] { ended.set_value(); });
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_TRUE((*watch)->sendSignal(0)); // there
    EXPECT_TRUE((*watch)->sendSignal(SIGTERM));
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    // Reaped by its new parent by now or soon; either way no longer a process to signal.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((*watch)->sendSignal(0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*watch)->sendSignal(SIGTERM));
}

// A stream handed over reaches the caller while the process runs; the process is signalled
// through the handle it came with, and its end still comes with its status.
TEST_F(ProcessLauncherTest, AHandedOverStreamArrivesWhileTheProcessRuns) {
    struct Seen {
        std::vector<std::string> events; // in the order they came, on the loop
        orv::platform::RunningProcess running;
        ProcessOutcome outcome;
        std::promise<void> started; // set once `running` is there
    };
    const auto startShell = [&](std::string script, Seen& seen, std::promise<void>& ended) {
        launcher.start(
            {.executable = "/bin/sh",
             .arguments = {"-c", std::move(script)},
             .standardOutput = Stream::handOver,
             .standardError = Stream::capture},
            [&](orv::platform::RunningProcess running) {
                seen.events.push_back(loop.isCurrent() ? "started" : "started off the loop");
                seen.running = std::move(running);
                seen.started.set_value();
            },
            [&](ProcessOutcome outcome) {
                seen.events.push_back(loop.isCurrent() ? "ended" : "ended off the loop");
                seen.outcome = std::move(outcome);
                ended.set_value();
            });
    };
    const auto readLine = [](int fd) {
        std::string line;
        char c = 0;
        while (line.size() < 64 && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    };

    Seen slow;
    std::promise<void> slowEnded;
    startShell("echo 42; printf note >&2; exec sleep 30", slow, slowEnded);
    // The line arrives although the process goes on (a blocking read: it is there or the test
    // hangs until CTest's limit).
    ASSERT_EQ(slow.started.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(slow.running.standardOutput.isOpen());
    EXPECT_EQ(readLine(slow.running.standardOutput.get()), "42");
    EXPECT_GT(slow.running.pid, 0);
    EXPECT_EQ(::fcntl(slow.running.standardOutput.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
        << "the read end would leak into the next child";
    auto future = slowEnded.get_future();
    EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout) << "ended early";
    ASSERT_TRUE(slow.running.signals);
    EXPECT_TRUE(slow.running.signals->sendSignal(SIGTERM));
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(slow.events, (std::vector<std::string>{"started", "ended"}));
    ASSERT_TRUE(slow.outcome);
    EXPECT_TRUE(slow.outcome->signalled);
    EXPECT_EQ(slow.outcome->status, SIGTERM);
    EXPECT_EQ(slow.outcome->standardError, "note"); // the other stream is still captured
    EXPECT_EQ(slow.outcome->standardOutput, "");
    EXPECT_FALSE(slow.running.signals->sendSignal(0)) << "a reaped process still takes signals";

    // A process that ends at once: started still comes first, its output waits in the pipe.
    Seen quick;
    std::promise<void> quickEnded;
    startShell("echo 7; exit 3", quick, quickEnded);
    ASSERT_EQ(quickEnded.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(quick.events, (std::vector<std::string>{"started", "ended"}));
    ASSERT_TRUE(quick.outcome);
    EXPECT_EQ(quick.outcome->status, 3);
    EXPECT_EQ(readLine(quick.running.standardOutput.get()), "7");
    char more = 0;
    EXPECT_EQ(::read(quick.running.standardOutput.get(), &more, 1), 0); // end of file

    // A program that cannot start: only the completion, with the error.
    bool started = false;
    std::promise<ProcessOutcome> failed;
    launcher.start(
        {.executable = "/nonexistent/orv-helper", .standardOutput = Stream::handOver},
        [&](orv::platform::RunningProcess) { started = true; },
        [&](ProcessOutcome outcome) { failed.set_value(std::move(outcome)); });
    auto failure = failed.get_future();
    ASSERT_EQ(failure.wait_for(20s), std::future_status::ready);
    const auto outcome = failure.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(started);
}

TEST_F(ProcessLauncherTest, WatchesTheEndOfAProcessThatIsNotOurChild) {
    // The shell's background job is handed to init when the shell exits, as a detached helper is.
    auto started = run(shell("sleep 0.3 >/dev/null 2>&1 & echo $!"));
    ASSERT_TRUE(started);
    const pid_t pid = std::stoi(started->standardOutput);

    std::promise<void> ended;
    const auto watchedAt = std::chrono::steady_clock::now();
    auto watch = launcher.watchExit(pid, [&] { ended.set_value(); });
    ASSERT_TRUE(watch) << watch.error().message();
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - watchedAt, 100ms);

    // A cancelled watch stays silent.
    auto again = run(shell("sleep 0.2 >/dev/null 2>&1 & echo $!"));
    ASSERT_TRUE(again);
    bool called = false;
    auto cancelled = launcher.watchExit(std::stoi(again->standardOutput), [&] { called = true; });
    ASSERT_TRUE(cancelled);
    (*cancelled)->cancel();
    std::this_thread::sleep_for(500ms);
    std::promise<void> drained;
    launcher.launch({.executable = "/bin/true"}, [&](ProcessOutcome) { drained.set_value(); });
    drained.get_future().wait_for(10s);
    EXPECT_FALSE(called);

    // A process that has already ended is either gone (no watch) or a zombie not yet reaped by
    // its new parent (the watch fires at once).
    std::promise<void> endedBefore;
    auto late = launcher.watchExit(pid, [&] { endedBefore.set_value(); });
    if (late) {
        EXPECT_EQ(endedBefore.get_future().wait_for(10s), std::future_status::ready);
    }
}

} // namespace
