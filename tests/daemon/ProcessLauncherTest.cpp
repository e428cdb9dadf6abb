#include "platform/ServicesLoop.hpp"
#include "platform/linux/SpawnProcessLauncher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>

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
    ServicesLoop loop{"test.services"};
    SpawnProcessLauncher launcher{loop};
};

TEST_F(ProcessLauncherTest, ReportsExitStatusSignalAndBothCapturedStreams) {
    auto exited = launcher.run(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(exited) << exited.error().message();
    EXPECT_EQ(exited->status, 3);
    EXPECT_FALSE(exited->signalled);
    EXPECT_EQ(exited->standardOutput, "out");
    EXPECT_EQ(exited->standardError, "err");

    auto killed = launcher.run(shell("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->signalled);
    EXPECT_EQ(killed->status, SIGTERM);
    EXPECT_FALSE(killed->succeeded());

    auto ok = launcher.run({.executable = "/bin/true"});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->succeeded());
}

TEST_F(ProcessLauncherTest, AProgramThatCannotStartGivesTheSystemError) {
    auto missing = launcher.run({.executable = "/nonexistent/orv-helper"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(ProcessLauncherTest, TheChildGetsExactlyItsArgumentsAndEnvironmentAndNoDescriptorOfOurs) {
    // A descriptor of ours without close-on-exec, as sockets of some libraries are.
    const int leaked = ::dup(STDIN_FILENO);
    ASSERT_GE(leaked, 3);
    auto result = launcher.run(
        {.executable = "/bin/sh",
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

TEST_F(ProcessLauncherTest, LaunchCompletesOnTheLoopAndRunRefusesToBlockIt) {
    std::promise<std::pair<bool, bool>> seen;
    launcher.launch({.executable = "/bin/true"}, [&](ProcessOutcome outcome) {
        // On the loop, run() would wait for itself.
        const bool refused = !launcher.run({.executable = "/bin/true"}).has_value();
        seen.set_value({loop.isCurrent() && outcome.has_value(), refused});
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [onLoop, refused] = future.get();
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(refused);
}

TEST_F(ProcessLauncherTest, WatchesTheEndOfAProcessThatIsNotOurChild) {
    // The shell's background job is handed to init when the shell exits, as a detached helper is.
    auto started = launcher.run(shell("sleep 0.3 >/dev/null 2>&1 & echo $!"));
    ASSERT_TRUE(started);
    const pid_t pid = std::stoi(started->standardOutput);

    std::promise<void> ended;
    const auto watchedAt = std::chrono::steady_clock::now();
    auto watch = launcher.watchExit(pid, [&] { ended.set_value(); });
    ASSERT_TRUE(watch) << watch.error().message();
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - watchedAt, 100ms);

    // A cancelled watch stays silent.
    auto again = launcher.run(shell("sleep 0.2 >/dev/null 2>&1 & echo $!"));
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
