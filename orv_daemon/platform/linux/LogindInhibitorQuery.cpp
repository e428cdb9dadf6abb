#include "platform/linux/LogindInhibitorQuery.hpp"

#include "platform/linux/SdBusConnection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <systemd/sd-bus.h>

#include <poll.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace orv::platform {

namespace net = boost::asio;

namespace {

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

std::string failure(const char* what, int negativeErrno) {
    return busFailure(what, negativeErrno);
}

// What the reply said, filled in by its callback.
struct Reply {
    bool arrived = false;
    std::vector<Inhibitor> inhibitors;
    std::optional<std::string> error;
};

int readInhibitors(sd_bus_message* message, Reply& reply) {
    int r = sd_bus_message_enter_container(message, 'a', "(ssssuu)");
    if (r < 0)
        return r;
    for (;;) {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        r = sd_bus_message_read(message, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r <= 0)
            break;
        reply.inhibitors.push_back(Inhibitor{.what = what,
                                             .who = who,
                                             .why = why,
                                             .mode = mode,
                                             .uid = static_cast<uid_t>(uid),
                                             .pid = static_cast<pid_t>(pid)});
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(message);
}

int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& reply = *static_cast<Reply*>(userdata);
    reply.arrived = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        reply.error = std::string("ListInhibitors failed: ") +
                      (error->message != nullptr ? error->message : error->name);
        return 0;
    }
    if (const int r = readInhibitors(message, reply); r < 0) {
        reply.inhibitors.clear();
        reply.error = failure("Unreadable answer to ListInhibitors", r);
    }
    return 0;
}

} // namespace

LogindInhibitorQuery::LogindInhibitorQuery(std::string busAddress,
                                           std::chrono::milliseconds callTimeout)
    : busAddress_(std::move(busAddress)), callTimeout_(callTimeout) {}

net::awaitable<InhibitorQuery::Result> LogindInhibitorQuery::listInhibitors() {
    using namespace net::experimental::awaitable_operators;
    const auto executor = co_await net::this_coro::executor;

    Reply reply;
    auto opened = openBus(busAddress_);
    if (!opened)
        co_return std::unexpected(opened.error());
    BusPtr bus = std::move(*opened);

    sd_bus_message* rawCall = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                           "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "ListInhibitors");
    if (r < 0)
        co_return std::unexpected(failure("Failed to build the ListInhibitors call", r));
    const MessagePtr call(rawCall);
    sd_bus_slot* rawSlot = nullptr;
    const auto timeoutUsec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(callTimeout_).count());
    r = sd_bus_call_async(bus.get(), &rawSlot, call.get(), onReply, &reply, timeoutUsec);
    if (r < 0)
        co_return std::unexpected(failure("Failed to send ListInhibitors", r));
    // Goes before the bus: once unreferenced, the callback can no longer reach `reply`.
    const SlotPtr slot(rawSlot);

    // The connection's descriptor stays sd-bus's: the wrapper releases it, never closes it,
    // however the coroutine ends.
    net::posix::stream_descriptor socket(executor, sd_bus_get_fd(bus.get()));
    const struct Released {
        net::posix::stream_descriptor& socket;
        ~Released() { socket.release(); }
    } released{socket};
    net::steady_timer deadline(executor);
    std::optional<std::string> broken;
    while (!reply.arrived && !broken) {
        while (!reply.arrived && (r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (reply.arrived)
            break;
        if (r < 0) {
            broken = failure("The system bus connection failed", r);
            break;
        }
        auto waiting = waitForBus(bus.get(), socket, deadline);
        if (!co_await std::move(waiting)) {
            broken = std::string("The system bus connection failed");
            break;
        }
    }
    if (broken)
        co_return std::unexpected(*broken);
    if (reply.error)
        co_return std::unexpected(*reply.error);
    co_return std::move(reply.inhibitors);
}

} // namespace orv::platform
