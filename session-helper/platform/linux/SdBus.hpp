#pragma once

#include <systemd/sd-bus.h>

#include <expected>
#include <memory>
#include <string>

namespace orv::helper {

struct SdBusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;

struct SdBusMessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

// An sd_bus_error that frees itself.
class SdBusError {
public:
    SdBusError() = default;
    ~SdBusError() { sd_bus_error_free(&error_); }
    SdBusError(const SdBusError&) = delete;
    SdBusError& operator=(const SdBusError&) = delete;

    sd_bus_error* get() { return &error_; }

    // The peer's error message when it sent one, else the description of
    // the negative errno value the sd-bus call returned.
    std::string describe(int result) const;

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

enum class BusKind { system, session };

// Connects to a bus. An empty address means the usual bus of that kind
// (the system bus honours DBUS_SYSTEM_BUS_ADDRESS, the session bus
// DBUS_SESSION_BUS_ADDRESS, then $XDG_RUNTIME_DIR/bus); otherwise the given
// D-Bus address is used. Fails with the description of the error.
std::expected<SdBusPtr, std::string> connectBus(BusKind kind, const std::string& address);

} // namespace orv::helper
