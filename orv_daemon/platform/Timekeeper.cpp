#include "platform/Timekeeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include <sys/timerfd.h>
#include <unistd.h>

namespace orv::platform {

namespace {

std::chrono::nanoseconds reading(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class BootAlarm final : public Alarm {
public:
    explicit BootAlarm(boost::asio::any_io_executor executor) : descriptor_(executor) {
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::system_category(), "timerfd_create");
        descriptor_.assign(fd);
    }

    boost::asio::awaitable<bool> waitUntil(std::chrono::nanoseconds deadline) override {
        cancelled_ = false;
        itimerspec when{};
        if (deadline <= std::chrono::nanoseconds::zero()) {
            // At or before the clock's zero (a deadline counted back from the time since boot
            // on a machine up for less than that): due at once. The kernel refuses a negative
            // time and takes a zero one as "disarm", so the earliest point it knows stands in.
            when.it_value.tv_nsec = 1;
        } else {
            const auto seconds = std::chrono::floor<std::chrono::seconds>(deadline);
            when.it_value.tv_sec = static_cast<time_t>(seconds.count());
            when.it_value.tv_nsec = static_cast<long>((deadline - seconds).count());
        }
        if (::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &when, nullptr) != 0)
            throw std::system_error(errno, std::system_category(), "timerfd_settime");
        for (;;) {
            auto [ec] =
                co_await descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || cancelled_)
                co_return false;
            std::uint64_t expirations = 0;
            if (::read(descriptor_.native_handle(), &expirations, sizeof expirations) ==
                sizeof expirations)
                co_return true;
            // EAGAIN: woken without an expiry (the timer was re-armed meanwhile); wait on.
        }
    }

    void cancel() override {
        cancelled_ = true;
        itimerspec disarmed{};
        ::timerfd_settime(descriptor_.native_handle(), 0, &disarmed, nullptr);
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
    }

private:
    boost::asio::posix::stream_descriptor descriptor_;
    bool cancelled_ = false;
};

} // namespace

Instant SystemTimekeeper::now() const {
    return Instant{.boot = reading(CLOCK_BOOTTIME),
                   .monotonic = reading(CLOCK_MONOTONIC),
                   .wall = std::chrono::system_clock::now()};
}

std::unique_ptr<Alarm> SystemTimekeeper::makeAlarm(boost::asio::any_io_executor executor) {
    return std::make_unique<BootAlarm>(std::move(executor));
}

std::string spokenDuration(std::chrono::seconds span) {
    using namespace std::chrono;
    if (span < seconds(0))
        span = seconds(0);
    if (span >= hours(1)) {
        const auto h = duration_cast<hours>(span);
        const auto m = duration_cast<minutes>(span - h);
        std::string text = std::to_string(h.count()) + " h";
        if (m.count() != 0)
            text += " " + std::to_string(m.count()) + " min";
        return text;
    }
    if (span >= minutes(1))
        return std::to_string(duration_cast<minutes>(span).count()) + " min";
    return std::to_string(span.count()) + " s";
}

} // namespace orv::platform
