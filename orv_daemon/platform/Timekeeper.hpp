// The clocks of the daemon's deadlines, and alarms that keep them across a suspend.
//
// A deadline that clients see as a time of day (keep-awake's `expiresAt`, a scheduled power
// action's due time) must not overshoot after the machine slept. The monotonic clock (Asio's
// steady timers, std::chrono::steady_clock) stops while the machine is suspended, so a timer
// on it fires late by the time slept. These deadlines are kept on the boot clock instead
// (CLOCK_BOOTTIME): it counts the time spent suspended, and a step of the wall clock (an NTP
// correction) moves it neither way. The wall-clock time a client is told is computed once,
// when the deadline is set.
//
// Pacing (debounce, throttle windows, connection deadlines) stays on the monotonic clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace orv::platform {

// One reading of the three clocks.
struct Instant {
    // Since boot, counting suspend (CLOCK_BOOTTIME).
    std::chrono::nanoseconds boot{};
    // Since boot, not counting suspend (CLOCK_MONOTONIC).
    std::chrono::nanoseconds monotonic{};
    std::chrono::system_clock::time_point wall{};

    // How long the machine has been suspended since boot.
    std::chrono::nanoseconds slept() const { return boot - monotonic; }
};

// Waits for a point of the boot clock. One wait at a time, on the executor the alarm was made
// for.
class Alarm {
public:
    virtual ~Alarm() = default;
    // True once the boot clock has reached `deadline` (at once when it has already), also when
    // that happened while the machine was suspended; false when `cancel` ended the wait.
    virtual boost::asio::awaitable<bool> waitUntil(std::chrono::nanoseconds deadline) = 0;
    // Ends the current wait, if any (on the alarm's executor).
    virtual void cancel() = 0;
};

class Timekeeper {
public:
    virtual ~Timekeeper() = default;
    virtual Instant now() const = 0;
    virtual std::unique_ptr<Alarm> makeAlarm(boost::asio::any_io_executor executor) = 0;
};

// The system's clocks; alarms are timerfds on CLOCK_BOOTTIME (they do not wake a suspended
// machine, they fire as soon as it resumes).
class SystemTimekeeper final : public Timekeeper {
public:
    Instant now() const override;
    std::unique_ptr<Alarm> makeAlarm(boost::asio::any_io_executor executor) override;
};

// "2 h 3 min", "5 min", "12 s": a span of time as log lines give it (seconds dropped from
// an hour on, the remainder of a unit dropped).
std::string spokenDuration(std::chrono::seconds span);

} // namespace orv::platform
