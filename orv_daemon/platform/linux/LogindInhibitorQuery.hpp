#pragma once

#include "platform/InhibitorQuery.hpp"

#include <chrono>
#include <string>

namespace orv::platform {

// InhibitorQuery on logind: org.freedesktop.login1.Manager.ListInhibitors on the system bus,
// through sd-bus. Every query opens a connection of its own and closes it again, so a restart
// of the bus or of logind in between costs nothing. The connection is driven by the caller's
// event loop: its descriptor is waited on as a stream descriptor, sd-bus's own deadline with a
// timer, and sd_bus_process runs only when one of them says so; no thread waits.
class LogindInhibitorQuery final : public InhibitorQuery {
public:
    // `busAddress` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its standard socket).
    // A logind that does not answer within `callTimeout` counts as a failed query.
    explicit LogindInhibitorQuery(std::string busAddress = {},
                                  std::chrono::milliseconds callTimeout = std::chrono::seconds(5));

    boost::asio::awaitable<Result> listInhibitors() override;

private:
    std::string busAddress_;
    std::chrono::milliseconds callTimeout_;
};

} // namespace orv::platform
