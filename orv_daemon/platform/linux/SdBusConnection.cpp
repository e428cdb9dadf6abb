#include "platform/linux/SdBusConnection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <poll.h>

namespace orv::platform {

namespace net = boost::asio;

std::string busFailure(const char* what, int negativeErrno) {
    return std::string(what) + ": " + std::strerror(-negativeErrno);
}

std::expected<BusPtr, std::string> openBus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (const int r = sd_bus_open_system(&raw); r < 0)
            return std::unexpected(busFailure("Failed to connect to the system bus", r));
        return BusPtr(raw);
    }
    if (const int r = sd_bus_new(&raw); r < 0)
        return std::unexpected(busFailure("Failed to create a bus connection", r));
    BusPtr bus(raw);
    int r = sd_bus_set_address(bus.get(), address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0)
        r = sd_bus_start(bus.get());
    if (r < 0)
        return std::unexpected(busFailure("Failed to connect to the system bus", r));
    return bus;
}

net::awaitable<bool> waitForBus(sd_bus* bus, net::posix::stream_descriptor& socket,
                                net::steady_timer& deadline, net::steady_timer* stop) {
    using namespace net::experimental::awaitable_operators;
    constexpr auto noThrow = net::as_tuple(net::use_awaitable);
    const int events = sd_bus_get_events(bus);
    std::uint64_t until = 0;
    if (events < 0 || sd_bus_get_timeout(bus, &until) < 0)
        co_return false;
    if (until == std::numeric_limits<std::uint64_t>::max())
        deadline.expires_at(net::steady_timer::time_point::max());
    else // CLOCK_MONOTONIC microseconds, the clock of std::chrono::steady_clock on Linux
        deadline.expires_at(net::steady_timer::time_point(std::chrono::microseconds(until)));
    const auto direction = (events & POLLOUT) != 0 ? net::posix::stream_descriptor::wait_write
                                                   : net::posix::stream_descriptor::wait_read;
    auto ready = socket.async_wait(direction, noThrow);
    auto late = deadline.async_wait(noThrow);
    if (stop == nullptr) {
        auto either = std::move(ready) || std::move(late);
        (void)co_await std::move(either);
    } else {
        auto ended = stop->async_wait(noThrow);
        auto any = std::move(ready) || std::move(late) || std::move(ended);
        (void)co_await std::move(any);
    }
    co_return true;
}

} // namespace orv::platform
