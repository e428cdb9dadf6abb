// The services loop's own primitives: turns for coroutines on a strand, alarms on the boot
// clock, the system's clocks, and running a task on the loop from outside it.
#include "platform/ServicesLoop.hpp"
#include "AwaitSupport.hpp"
#include "platform/AsyncLock.hpp"
#include "platform/Timekeeper.hpp"

#include "FakeSessionPeers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orv::platform::AsyncLock;
using orv::platform::ServicesLoop;
namespace net = boost::asio;

// Turns are taken in the order asked for, one at a time, even when the holder waits.
TEST(AsyncLockTest, TurnsGoInOrderAndOneAtATime) {
    ServicesLoop loop;
    auto strand = loop.makeStrand();
    AsyncLock lock(strand);
    std::vector<int> order;
    int inside = 0;
    int mostInside = 0;
    std::promise<void> done;
    std::size_t mostWaiting = 0;
    for (int i = 0; i < 5; ++i) {
        net::co_spawn(
            strand,
            [&, i]() -> net::awaitable<void> {
                auto turn = co_await lock.acquire();
                mostInside = std::max(mostInside, ++inside);
                net::steady_timer pause(strand, 20ms);
                co_await pause.async_wait(net::use_awaitable);
                mostWaiting = std::max(mostWaiting, lock.waiting());
                order.push_back(i);
                --inside;
                if (i == 4)
                    done.set_value();
            },
            net::detached);
    }
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    loop.runAndWait([&] {
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(mostInside, 1);
        EXPECT_EQ(mostWaiting, 4u);
        EXPECT_FALSE(lock.isHeld());
    });
}

TEST(AlarmTest, FiresAtItsBootClockDeadlineAtOnceWhenPastAndNotWhenCancelled) {
    ServicesLoop loop;
    auto strand = loop.makeStrand();
    orv::platform::SystemTimekeeper clocks;
    auto alarm = clocks.makeAlarm(strand);
    const auto wait = [&](std::chrono::nanoseconds deadline) {
        return orv::test::awaitResult(net::co_spawn(
            strand, [&]() { return alarm->waitUntil(deadline); }, net::use_awaitable));
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait(clocks.now().boot + 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 280ms);

    // Deadlines already past, whatever the machine's uptime: before the clock's zero too (a
    // deadline counted back from a young boot clock), with or without a fraction of a second.
    const std::chrono::nanoseconds pastDeadlines[] = {
        clocks.now().boot,
        clocks.now().boot / 2,
        std::chrono::nanoseconds(1),
        std::chrono::nanoseconds::zero(),
        std::chrono::nanoseconds(-1),
        -500ms,
        -1s,
        -1h - 250ms,
        std::chrono::nanoseconds::min(),
    };
    for (const auto deadline : pastDeadlines) {
        started = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait(deadline)) << deadline.count();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << deadline.count();
    }

    auto pending = std::async(std::launch::async, [&] { return wait(clocks.now().boot + 1h); });
    std::this_thread::sleep_for(100ms);
    net::post(strand, [&] { alarm->cancel(); });
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
}

// The timerfds this process holds.
std::set<int> timerDescriptors() {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:[timerfd]")
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

std::chrono::nanoseconds kernelReading(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Set in the copy of this test that runs with its boot clock ahead of its monotonic clock.
constexpr const char* bootClockAheadVariable = "ORV_TEST_BOOT_CLOCK_AHEAD";
constexpr std::chrono::seconds bootClockAhead = std::chrono::days(10);

// The system's clocks: `boot` is the kernel's boot clock (it counts time asleep), `monotonic`
// its monotonic clock, and an alarm is a timerfd on the boot clock (clock id 7 in its fdinfo).
// A machine that never slept reads nearly the same on both clocks, so the test runs once more
// in a time namespace whose boot clock is ten days ahead, as after ten days asleep.
TEST(SystemTimekeeperTest, ReadsAndArmsTheBootClock) {
    const bool ahead = std::getenv(bootClockAheadVariable) != nullptr;
    orv::platform::SystemTimekeeper clocks;

    const auto bootBefore = kernelReading(CLOCK_BOOTTIME);
    const auto monotonicBefore = kernelReading(CLOCK_MONOTONIC);
    const auto wallBefore = std::chrono::system_clock::now();
    const auto reading = clocks.now();
    const auto bootAfter = kernelReading(CLOCK_BOOTTIME);
    const auto monotonicAfter = kernelReading(CLOCK_MONOTONIC);
    const auto wallAfter = std::chrono::system_clock::now();
    EXPECT_GE(reading.boot, bootBefore);
    EXPECT_LE(reading.boot, bootAfter);
    EXPECT_GE(reading.monotonic, monotonicBefore);
    EXPECT_LE(reading.monotonic, monotonicAfter);
    EXPECT_GE(reading.wall, wallBefore);
    EXPECT_LE(reading.wall, wallAfter);
    if (ahead) {
        EXPECT_GE(reading.slept(), bootClockAhead - 1s); // the two are read one after the other
    }

    ServicesLoop loop;
    auto strand = loop.makeStrand();
    // The loop's event demultiplexer opens a timerfd of its own with the first I/O object.
    net::steady_timer first(strand);
    const auto before = timerDescriptors();
    auto alarm = clocks.makeAlarm(strand);
    std::vector<int> made;
    std::ranges::set_difference(timerDescriptors(), before, std::back_inserter(made));
    ASSERT_EQ(made.size(), 1u) << "the alarm holds one timerfd";
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(made.front()));
    const std::string fdinfo((std::istreambuf_iterator<char>(info)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(fdinfo.find("clockid: 7\n"), std::string::npos) << fdinfo;

    // Due 300 ms from now on the boot clock: it comes then, not ten days later or earlier.
    const auto started = std::chrono::steady_clock::now();
    auto waiting = net::co_spawn(
        strand, [&, deadline = clocks.now().boot + 300ms]() { return alarm->waitUntil(deadline); },
        net::use_future);
    if (waiting.wait_for(30s) != std::future_status::ready) {
        net::post(strand, [&] { alarm->cancel(); });
        ADD_FAILURE() << "the alarm did not come within 30 s";
    }
    EXPECT_TRUE(waiting.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 280ms);
    if (ahead)
        return;

    // Once more with the boot clock ten days ahead of the monotonic one.
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string offset = std::to_string(bootClockAhead.count());
    orv::test::TemporaryDirectory output;
    std::vector<std::string> environment{std::string(bootClockAheadVariable) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    const auto runAhead = [&](std::vector<std::string> command) {
        orv::helper::test::ChildProcess child("/usr/bin/unshare", command, environment,
                                              output.file("stdout"), output.file("stderr"));
        return child.exitCode(120s);
    };
    if (runAhead({"--time", "--boottime", offset, "--", "/bin/true"}) != 0) {
        GTEST_SKIP() << "no time namespace here (unshare --time failed): the boot clock was "
                        "checked only where it reads like the monotonic one";
    }
    EXPECT_EQ(runAhead({"--time", "--boottime", offset, "--", self,
                        "--gtest_filter=SystemTimekeeperTest.ReadsAndArmsTheBootClock"}),
              0)
        << orv::test::readFile(output / "stdout");
}

TEST(ServicesLoopTest, RunAndWaitFollowsEarlierTasksAndRunsInlineWhereItMust) {
    ServicesLoop loop;
    std::vector<int> order; // touched only on the loop
    net::post(loop.executor(), [&] {
        std::this_thread::sleep_for(50ms);
        order.push_back(1);
    });
    loop.runAndWait([&] {
        order.push_back(2);
        EXPECT_TRUE(loop.isCurrent());
        loop.runAndWait([&] { order.push_back(3); }); // would deadlock if not inline
    });
    EXPECT_FALSE(loop.isCurrent());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A loop that its owner runs: before run() (start-up) the task runs on the caller's thread.
    ServicesLoop owned("test.owned", {}, ServicesLoop::Threading::callerRuns);
    bool ran = false;
    owned.runAndWait([&] { ran = true; });
    EXPECT_TRUE(ran);
    net::post(owned.executor(), [&] { owned.stop(); });
    owned.run(); // returns once stopped
}

} // namespace
