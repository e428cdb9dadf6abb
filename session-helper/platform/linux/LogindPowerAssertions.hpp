#pragma once

#include "platform/PowerAssertions.hpp"
#include "platform/linux/SdBus.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orv::helper {

// The keep-awake assertions on Linux, as a process that the daemon starts in the
// user's name (outside the user's login session) may hold them and desktops
// honour them:
//   - the system assertion: logind's "idle" inhibitor lock in "block" mode, held
//     as a file descriptor until it is closed (polkit lets any process take it);
//   - the display assertion: org.freedesktop.ScreenSaver.Inhibit on the user's
//     session bus, held while the connection that took it lives (GNOME and KDE
//     turn it into their own idle inhibition, screen blanking included).
// Both keep the machine from going to sleep or blanking by itself, not from a
// sleep somebody asks for, which is what the two assertions do. No "sleep"
// lock is asked for: polkit refuses that one to processes outside an active
// session. create() succeeds when at least one of the two is held; when
// neither is, the reasons are written to standard error.
class LogindPowerAssertions final : public PowerAssertions {
public:
    struct Options {
        // Empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured).
        std::string systemBusAddress;
        // Empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS honoured).
        std::string sessionBusAddress;
    };

    static constexpr const char* who = "Orvane Server";
    static constexpr const char* why = "Remote keep-awake request";

    LogindPowerAssertions();
    explicit LogindPowerAssertions(Options options);
    ~LogindPowerAssertions() override;

    LogindPowerAssertions(const LogindPowerAssertions&) = delete;
    LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;

    bool create() override;
    void release() override;

private:
    // Takes logind's idle lock; an error text on failure.
    std::optional<std::string> inhibitIdle();
    // Takes the ScreenSaver inhibition; an error text on failure.
    std::optional<std::string> inhibitScreenSaver();

    Options options_;
    int idleLock_ = -1;
    // The ScreenSaver inhibition lives as long as the connection that took
    // it, so the connection is kept open while it is held.
    SdBusPtr sessionBus_;
    std::optional<std::uint32_t> screenSaverCookie_;
};

} // namespace orv::helper
