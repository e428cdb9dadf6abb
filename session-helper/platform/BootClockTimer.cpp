#include "platform/BootClockTimer.hpp"

#include <limits>

namespace orv::helper {

std::expected<BootClockTimer, std::error_code>
BootClockTimer::start(Clocks& clocks, std::optional<std::int64_t> seconds) {
    if (!seconds) {
        return BootClockTimer(FileDescriptor());
    }
    using std::chrono::nanoseconds;
    const nanoseconds now = clocks.now(CLOCK_BOOTTIME);
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(
        nanoseconds(std::numeric_limits<nanoseconds::rep>::max()) - now);
    if (*seconds >= headroom.count()) {
        return BootClockTimer(FileDescriptor());
    }
    auto timer = clocks.timerAt(CLOCK_BOOTTIME, now + std::chrono::seconds(*seconds));
    if (!timer) {
        return std::unexpected(timer.error());
    }
    return BootClockTimer(std::move(*timer));
}

} // namespace orv::helper
