#pragma once

#include "platform/Clocks.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

namespace orv::helper {

// A deadline a number of seconds after the moment it is started, on CLOCK_BOOTTIME: it comes
// at that moment of the day whatever happens in between. A suspend counts (a deadline that
// passed while the machine slept fires as soon as it resumes), and a step of the wall clock
// moves nothing. The daemon arms its matching deadlines the same way, so that both end
// together.
class BootClockTimer {
public:
    // Starts the deadline `seconds` after now. Absent, or too far off for the clock to hold
    // (centuries), it never comes; such a timer has no descriptor.
    static std::expected<BootClockTimer, std::error_code>
    start(Clocks& clocks, std::optional<std::int64_t> seconds);

    // Readable once the deadline came; -1 when it never comes. Meant for poll(2).
    int fd() const { return timer_.get(); }

private:
    explicit BootClockTimer(FileDescriptor timer) : timer_(std::move(timer)) {}

    FileDescriptor timer_;
};

} // namespace orv::helper
