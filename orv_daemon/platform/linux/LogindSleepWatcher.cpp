#include "platform/linux/LogindSleepWatcher.hpp"

#include "platform/ServicesLoop.hpp"
#include "platform/linux/SdBusConnection.hpp"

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

    // One connection: the match, then signals until the bus fails or the watch stops.
    net::awaitable<void> watchOnce() {
        auto opened = openBus(busAddress);
        if (!opened)
            co_return;
        BusPtr bus = std::move(*opened);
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
            auto waiting = waitForBus(bus.get(), socket, deadline, &stop);
            if (!co_await std::move(waiting))
                co_return;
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
