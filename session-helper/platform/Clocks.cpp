#include "platform/Clocks.hpp"

#include <cerrno>
#include <sys/timerfd.h>

namespace orv::helper {

namespace {

timespec toTimespec(std::chrono::nanoseconds value) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(value);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((value - seconds).count());
    return result;
}

} // namespace

std::chrono::nanoseconds SystemClocks::now(clockid_t clock) const {
    timespec reading{};
    ::clock_gettime(clock, &reading);
    return std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec);
}

std::expected<FileDescriptor, std::error_code>
SystemClocks::timerAt(clockid_t clock, std::chrono::nanoseconds deadline) {
    FileDescriptor timer(::timerfd_create(clock, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    itimerspec setting{};
    if (deadline <= std::chrono::nanoseconds::zero()) {
        // At or before the clock's zero: due at once. The kernel refuses a negative time and
        // takes a zero one as "disarm", so the earliest point it knows stands in.
        setting.it_value.tv_nsec = 1;
    } else {
        setting.it_value = toTimespec(deadline);
    }
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return timer;
}

} // namespace orv::helper
