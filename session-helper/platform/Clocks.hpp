#pragma once

#include "platform/FileDescriptor.hpp"

#include <chrono>
#include <expected>
#include <system_error>
#include <time.h>

namespace orv::helper {

// The system's clocks as the helper reads them, and one-shot timers on them. The real ones
// are the kernel's (clock_gettime, timerfd); tests hand in a fake whose clocks they move, to
// show what a suspend or a step of the wall clock does to a deadline.
//
// The clocks that matter: CLOCK_BOOTTIME counts the time the machine was suspended and is
// never stepped; CLOCK_MONOTONIC (steady_clock) stops while the machine is suspended;
// CLOCK_REALTIME (the wall clock) counts suspend too but may be stepped (NTP, by hand).
class Clocks {
public:
    virtual ~Clocks() = default;

    // The reading of `clock` now, as time since that clock's epoch.
    virtual std::chrono::nanoseconds now(clockid_t clock) const = 0;

    // A descriptor that turns readable once `clock` reads `deadline` or later, and stays so.
    virtual std::expected<FileDescriptor, std::error_code>
    timerAt(clockid_t clock, std::chrono::nanoseconds deadline) = 0;
};

// The kernel's clocks and timerfd timers.
class SystemClocks final : public Clocks {
public:
    std::chrono::nanoseconds now(clockid_t clock) const override;
    std::expected<FileDescriptor, std::error_code>
    timerAt(clockid_t clock, std::chrono::nanoseconds deadline) override;
};

} // namespace orv::helper
