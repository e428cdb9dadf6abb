// What the daemon's sd-bus clients share: owning handles for sd-bus objects, opening a
// connection to the system bus (or a given address), and waiting on the caller's event loop
// until sd-bus has something to do (its descriptor as a stream descriptor, its deadline as a
// timer), so that no thread blocks on the bus.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <systemd/sd-bus.h>

#include <expected>
#include <memory>
#include <string>

namespace orv::platform {

struct BusCloser {
    // Closed without flushing: a flush would wait for the socket, blocking the loop's thread.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// "{what}: {strerror(-negativeErrno)}".
std::string busFailure(const char* what, int negativeErrno);

// The system bus (`address` empty) or the bus at `address`, started.
std::expected<BusPtr, std::string> openBus(const std::string& address);

// Waits until the bus's descriptor is ready for what sd-bus wants, its own deadline passes,
// or `stop` (a timer nobody arms, cancelled to end the wait; may be null) is cancelled. False
// when the bus cannot say what it waits for (the connection failed).
boost::asio::awaitable<bool> waitForBus(sd_bus* bus, boost::asio::posix::stream_descriptor& socket,
                                        boost::asio::steady_timer& deadline,
                                        boost::asio::steady_timer* stop = nullptr);

} // namespace orv::platform
