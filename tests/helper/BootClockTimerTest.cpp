// The boot-clock deadline of keep-awake and of a notice's time limit: with the machine's
// clocks moved by the test (suspend, wall-clock steps), and once on the kernel's own clocks.

#include "platform/BootClockTimer.hpp"
#include "FakeClocks.hpp"
#include "FakeSessionPeers.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <limits>
#include <variant>

namespace orv::helper {
namespace {

using namespace orv::helper::test;
using namespace std::chrono_literals;

bool isReadable(int fd, std::chrono::milliseconds within = 0ms) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, static_cast<int>(within.count())) == 1 && (wait.revents & POLLIN);
}

struct Advance {
    std::chrono::seconds by;
};
struct Suspend {
    std::chrono::seconds by;
};
struct StepWallClock {
    std::chrono::seconds by;
};
using Step = std::variant<Advance, Suspend, StepWallClock>;

struct Expectation {
    Step step;
    bool firedAfterwards;
};

struct Scenario {
    const char* name;
    std::int64_t seconds;
    std::vector<Expectation> steps;
};

// A one-hour deadline through the moves of a laptop's day.
TEST(BootClockTimer, ComesAtItsMomentWhateverTheMachineDidMeanwhile) {
    // clang-format off
    const Scenario scenarios[] = {
        {"a suspend longer than the remaining time ends it at resume", 3600, {
            {Advance{30min}, false},
            {Suspend{90min}, true}}},
        {"a short suspend counts towards the hour", 3600, {
            {Suspend{20min}, false},
            {Advance{39min}, false},
            {Advance{1min}, true}}},
        {"the wall clock set two hours ahead changes nothing", 3600, {
            {StepWallClock{2h}, false},
            {Advance{3599s}, false},
            {Advance{1s}, true}}},
        {"the wall clock set back changes nothing", 3600, {
            {Advance{10min}, false},
            {StepWallClock{-3h}, false},
            {Advance{50min}, true}}},
        {"one second", 1, {
            {Advance{0s}, false},
            {Advance{1s}, true}}},
    };
    // clang-format on
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        FakeClocks clocks;
        auto timer = BootClockTimer::start(clocks, scenario.seconds);
        ASSERT_TRUE(timer.has_value());
        ASSERT_GE(timer->fd(), 0);
        EXPECT_EQ(clocks.timersOn(CLOCK_BOOTTIME), 1);
        int number = 0;
        for (const Expectation& expectation : scenario.steps) {
            ++number;
            std::visit(
                [&](const auto& step) {
                    using Kind = std::decay_t<decltype(step)>;
                    if constexpr (std::is_same_v<Kind, Advance>) {
                        clocks.advance(step.by);
                    } else if constexpr (std::is_same_v<Kind, Suspend>) {
                        clocks.suspend(step.by);
                    } else {
                        clocks.stepWallClock(step.by);
                    }
                },
                expectation.step);
            EXPECT_EQ(isReadable(timer->fd()), expectation.firedAfterwards) << "step " << number;
        }
    }
}

TEST(BootClockTimer, NoDurationOrOneBeyondTheClockNeverComes) {
    for (const std::optional<std::int64_t> seconds :
         {std::optional<std::int64_t>(),
          std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()),
          std::optional<std::int64_t>(std::int64_t{400} * 365 * 24 * 3600)}) {
        FakeClocks clocks;
        auto timer = BootClockTimer::start(clocks, seconds);
        ASSERT_TRUE(timer.has_value());
        EXPECT_EQ(timer->fd(), -1) << seconds.value_or(-1);
        EXPECT_EQ(clocks.timersOn(CLOCK_BOOTTIME), 0);
    }
}

// The kernel's own: a timerfd on CLOCK_BOOTTIME (clock id 7 in its fdinfo), absolute, that
// comes after the given time and not before.
TEST(BootClockTimer, OnTheSystemClocksIsATimerfdOnTheBootClock) {
    SystemClocks clocks;
    const auto started = std::chrono::steady_clock::now();
    auto timer = BootClockTimer::start(clocks, 1);
    ASSERT_TRUE(timer.has_value()) << timer.error().message();

    std::ifstream info("/proc/self/fdinfo/" + std::to_string(timer->fd()));
    std::string fdinfo((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
    EXPECT_NE(fdinfo.find("clockid: 7\n"), std::string::npos) << fdinfo;

    EXPECT_FALSE(isReadable(timer->fd()));
    EXPECT_TRUE(isReadable(timer->fd(), 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

// A deadline already past is readable at once, whatever the machine's uptime: at or before the
// clock's zero too, with or without a fraction of a second.
TEST(BootClockTimer, ASystemTimerForAPastDeadlineIsDueAtOnce) {
    SystemClocks clocks;
    const std::chrono::nanoseconds now = clocks.now(CLOCK_BOOTTIME);
    for (const std::chrono::nanoseconds deadline :
         {now, now / 2, std::chrono::nanoseconds(1), std::chrono::nanoseconds::zero(),
          std::chrono::nanoseconds(-1), std::chrono::nanoseconds(-500ms),
          std::chrono::nanoseconds(-1h - 250ms), std::chrono::nanoseconds::min()}) {
        auto timer = clocks.timerAt(CLOCK_BOOTTIME, deadline);
        ASSERT_TRUE(timer.has_value()) << deadline.count() << ": " << timer.error().message();
        EXPECT_TRUE(isReadable(timer->get(), 5s)) << deadline.count();
    }
}

} // namespace
} // namespace orv::helper
