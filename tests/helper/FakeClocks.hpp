#pragma once

// The machine's clocks as a test moves them: time passing while awake, a suspend, a step of
// the wall clock. Timers made through it are eventfds that turn readable once their clock
// reaches the deadline, the way the kernel's timerfds do.

#include "platform/Clocks.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace orv::helper::test {

class FakeClocks final : public Clocks {
public:
    FakeClocks() {
        // Different readings on purpose: a deadline computed on the wrong clock is far off.
        readings_[CLOCK_BOOTTIME] = std::chrono::hours(5);
        readings_[CLOCK_MONOTONIC] = std::chrono::hours(3);
        readings_[CLOCK_REALTIME] = std::chrono::hours(24 * 365 * 55);
    }
    ~FakeClocks() override {
        for (const Timer& timer : timers_) {
            ::close(timer.signal);
        }
    }

    std::chrono::nanoseconds now(clockid_t clock) const override {
        std::lock_guard lock(mutex_);
        return readings_.at(clock);
    }

    std::expected<FileDescriptor, std::error_code>
    timerAt(clockid_t clock, std::chrono::nanoseconds deadline) override {
        FileDescriptor timer(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!timer) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        std::lock_guard lock(mutex_);
        timers_.push_back({clock, deadline, ::dup(timer.get())});
        fireDue();
        return timer;
    }

    // Awake: every clock moves on.
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        for (auto& [clock, reading] : readings_) {
            reading += by;
        }
        fireDue();
    }

    // Asleep: the boot clock and the wall clock count it, the monotonic clock stands still.
    void suspend(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        readings_[CLOCK_BOOTTIME] += by;
        readings_[CLOCK_REALTIME] += by;
        fireDue();
    }

    // The wall clock is set, forward or back (NTP after a resume, or by hand).
    void stepWallClock(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        readings_[CLOCK_REALTIME] += by;
        fireDue();
    }

    // Timers asked for so far, by clock.
    int timersOn(clockid_t clock) const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const Timer& timer : timers_) {
            count += timer.clock == clock ? 1 : 0;
        }
        return count;
    }

private:
    struct Timer {
        clockid_t clock;
        std::chrono::nanoseconds deadline;
        int signal; // our own copy of the eventfd
        bool fired = false;
    };

    void fireDue() {
        for (Timer& timer : timers_) {
            if (!timer.fired && readings_.at(timer.clock) >= timer.deadline) {
                timer.fired = true;
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t ignored = ::write(timer.signal, &one, sizeof one);
            }
        }
    }

    mutable std::mutex mutex_;
    std::map<clockid_t, std::chrono::nanoseconds> readings_;
    std::vector<Timer> timers_;
};

} // namespace orv::helper::test
