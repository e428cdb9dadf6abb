#include "advertising/MdnsEventLoop.hpp"

#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace orv {

MdnsEventLoop::Timer::~Timer() {
    if (timeout != nullptr) {
        // Safe from inside the timer's own callback: the poll only marks it and frees it later.
        api->timeout_free(timeout);
    }
}

void MdnsEventLoop::Timer::fire(AvahiTimeout*, void* userdata) {
    auto* timer = static_cast<Timer*>(userdata);
    timer->pending = false;
    // Moved out first: the callback may destroy the timer.
    auto callback = std::move(timer->callback);
    callback();
}

MdnsEventLoop::Watch::~Watch() {
    if (watch != nullptr) {
        api->watch_free(watch);
    }
}

void MdnsEventLoop::Watch::ready(AvahiWatch*, int, AvahiWatchEvent, void* userdata) {
    auto* self = static_cast<Watch*>(userdata);
    // A copy: the callback may end the watch.
    auto callback = self->callback;
    callback();
}

MdnsEventLoop::MdnsEventLoop() {
    poll = avahi_simple_poll_new();
    if (poll == nullptr) {
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                                "avahi_simple_poll_new");
    }
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        const int error = errno;
        avahi_simple_poll_free(poll);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    wakeWatch = watchReadable(wakeFd, [fd = wakeFd] {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(fd, &count, sizeof count);
    });
}

MdnsEventLoop::~MdnsEventLoop() {
    wakeWatch.reset();
    avahi_simple_poll_free(poll);
    ::close(wakeFd);
}

const AvahiPoll* MdnsEventLoop::api() const {
    return avahi_simple_poll_get(poll);
}

std::unique_ptr<MdnsEventLoop::Timer> MdnsEventLoop::addTimer(std::chrono::duration<double> delay,
                                                              std::function<void()> callback) {
    std::unique_ptr<Timer> timer(new Timer());
    timer->api = api();
    timer->callback = std::move(callback);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    timeval due{};
    avahi_elapse_time(&due, static_cast<unsigned>(std::max<std::int64_t>(milliseconds, 0)), 0);
    timer->timeout = timer->api->timeout_new(timer->api, &due, &Timer::fire, timer.get());
    if (timer->timeout == nullptr) {
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "timeout_new");
    }
    return timer;
}

std::unique_ptr<MdnsEventLoop::Watch> MdnsEventLoop::watchReadable(int fd,
                                                                   std::function<void()> callback) {
    std::unique_ptr<Watch> watch(new Watch());
    watch->api = api();
    watch->callback = std::move(callback);
    watch->watch =
        watch->api->watch_new(watch->api, fd, AVAHI_WATCH_IN, &Watch::ready, watch.get());
    if (watch->watch == nullptr) {
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "watch_new");
    }
    return watch;
}

void MdnsEventLoop::runFor(std::chrono::milliseconds limit) {
    // One iteration dispatches at most one callback; callers loop.
    if (avahi_simple_poll_iterate(poll,
                                  static_cast<int>(std::max<std::int64_t>(limit.count(), 0))) < 0) {
        std::this_thread::sleep_for(limit); // poll() itself failed: do not spin
    }
}

void MdnsEventLoop::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
}

} // namespace orv
