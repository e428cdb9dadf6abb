// The services loop's own primitives: turns for coroutines on a strand, alarms on the boot
// clock, and running a task on the loop from outside it.
#include "platform/ServicesLoop.hpp"
#include "AwaitSupport.hpp"
#include "platform/AsyncLock.hpp"
#include "platform/Timekeeper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <vector>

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
