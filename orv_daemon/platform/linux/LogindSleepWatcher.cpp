#include "platform/linux/LogindSleepWatcher.hpp"

#include "platform/ServicesLoop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <systemd/sd-bus.h>

#include <limits>
#include <poll.h>

namespace orv::platform {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

} // namespace

struct LogindSleepWatcher::State {
    net::any_io_executor executor;
    Handler handler;
    std::string busAddress;
    std::chrono::milliseconds reconnectInterval;
    bool stopped = false;
    // Wakes the watch when it is to end.
    net::steady_timer stop;

    State(net::any_io_executor e, Handler h, std::string address, std::chrono::milliseconds r)
        : executor(std::move(e)), handler(std::move(h)), busAddress(std::move(address)),
          reconnectInterval(r), stop(executor, net::steady_timer::time_point::max()) {}

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0) {
            auto& pending = *static_cast<std::vector<bool>*>(userdata);
            pending.push_back(sleeping != 0);
        }
        return 0;
    }

    BusPtr open() const {
        sd_bus* raw = nullptr;
        int r = 0;
        if (busAddress.empty()) {
            r = sd_bus_open_system(&raw);
        } else if ((r = sd_bus_new(&raw)) >= 0) {
            sd_bus_set_address(raw, busAddress.c_str());
            sd_bus_set_bus_client(raw, 1);
            r = sd_bus_start(raw);
        }
        if (r < 0) {
            if (raw != nullptr)
                sd_bus_unref(raw);
            return nullptr;
        }
        return BusPtr(raw);
    }

    // One connection: the match, then signals until the bus fails or the watch stops.
    net::awaitable<void> watchOnce() {
        BusPtr bus = open();
        if (!bus)
            co_return;
        std::vector<bool> pending;
        sd_bus_slot* rawSlot = nullptr;
        if (sd_bus_match_signal_async(bus.get(), &rawSlot, "org.freedesktop.login1",
                                      "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", onSignal, nullptr, &pending) < 0)
            co_return;
        const SlotPtr slot(rawSlot);
        net::posix::stream_descriptor socket(executor, sd_bus_get_fd(bus.get()));
        const struct Released {
            net::posix::stream_descriptor& socket;
            ~Released() { socket.release(); }
        } released{socket};
        net::steady_timer deadline(executor);
        while (!stopped) {
            int r = 0;
            while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
            }
            for (const bool sleeping : std::exchange(pending, {}))
                if (!stopped)
                    handler(sleeping);
            if (r < 0 || stopped)
                co_return;
            const int events = sd_bus_get_events(bus.get());
            std::uint64_t until = 0;
            if (events < 0 || sd_bus_get_timeout(bus.get(), &until) < 0)
                co_return;
            if (until == std::numeric_limits<std::uint64_t>::max())
                deadline.expires_at(net::steady_timer::time_point::max());
            else // CLOCK_MONOTONIC microseconds, the clock of std::chrono::steady_clock on Linux
                deadline.expires_at(
                    net::steady_timer::time_point(std::chrono::microseconds(until)));
            const auto direction = (events & POLLOUT) != 0
                                       ? net::posix::stream_descriptor::wait_write
                                       : net::posix::stream_descriptor::wait_read;
            auto ready = socket.async_wait(direction, noThrow);
            auto late = deadline.async_wait(noThrow);
            auto ended = stop.async_wait(noThrow);
            auto any = std::move(ready) || std::move(late) || std::move(ended);
            (void)co_await std::move(any);
        }
    }

    static net::awaitable<void> watch(std::shared_ptr<State> self) {
        net::steady_timer pause(self->executor);
        while (!self->stopped) {
            auto once = self->watchOnce();
            co_await std::move(once);
            if (self->stopped)
                break;
            pause.expires_after(self->reconnectInterval);
            auto paused = pause.async_wait(noThrow);
            auto ended = self->stop.async_wait(noThrow);
            auto either = std::move(paused) || std::move(ended);
            (void)co_await std::move(either);
        }
    }
};

LogindSleepWatcher::LogindSleepWatcher(net::any_io_executor executor, Handler handler,
                                       std::string busAddress,
                                       std::chrono::milliseconds reconnectInterval)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), std::move(busAddress),
                                     reconnectInterval)) {}

LogindSleepWatcher::~LogindSleepWatcher() {
    stop();
}

void LogindSleepWatcher::start() {
    net::co_spawn(state_->executor, State::watch(state_), reportingFailures);
}

void LogindSleepWatcher::stop() {
    state_->stopped = true;
    state_->stop.cancel();
}

} // namespace orv::platform
