#pragma once

#include "platform/LoginSessionWatch.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace orv::platform {

// LoginSessionWatch on logind, over one long-lived sd-bus connection to the system bus that
// the caller's event loop drives (its descriptor waited on as a stream descriptor, sd-bus's own
// deadline with a timer; sd_bus_process runs only when one of them says so: no thread waits
// and the loop never blocks).
//
// The state is read with two calls: the seat's ActiveSession, then every property of that
// session (GetAll). It is read again when logind says something changed, never by polling:
//   - PropertiesChanged of the seat (a switch to another session) or of the session shown
//     (LockedHint, IdleHint and IdleSinceHint, which desktops set through SetLockedHint and
//     SetIdleHint);
//   - the Manager's SessionNew, SessionRemoved, SeatNew, SeatRemoved and PrepareForSleep;
//   - logind itself coming onto the bus (NameOwnerChanged of org.freedesktop.login1).
// One read runs at a time; a change that comes meanwhile reads again once it is done.
//
// While logind cannot be asked (no system bus, logind not running, a call that gets no answer
// within `callTimeout`) the state is "not known". A broken or refused connection is opened
// again after 1 s, then 2, 4, ... up to `longestRetry`; a call that got no answer is tried
// again on the same schedule. Logind is never started by these calls (no auto-start).
class LogindSessionWatch final : public LoginSessionWatch {
public:
    // `busAddress` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its standard socket).
    explicit LogindSessionWatch(std::string busAddress = {}, std::string seat = "seat0",
                                std::chrono::milliseconds callTimeout = std::chrono::seconds(5),
                                std::chrono::seconds longestRetry = std::chrono::seconds(60));
    ~LogindSessionWatch() override;

    LogindSessionWatch(const LogindSessionWatch&) = delete;
    LogindSessionWatch& operator=(const LogindSessionWatch&) = delete;

    void start(boost::asio::any_io_executor executor, Listener listener) override;
    void stop() override;

    // logind's object path of a seat ("/org/freedesktop/login1/seat/seat0"), its name escaped
    // as sd-bus escapes object path labels.
    static std::string seatPath(const std::string& seat);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv::platform
