#pragma once

#include "platform/PowerAssertions.hpp"
#include "platform/linux/SdBus.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orv::helper {

// The keep-awake assertions on Linux: two logind inhibitor locks in "block"
// mode, "idle" standing for the display assertion and "sleep" for the system
// assertion, each held as a file descriptor until it is closed. Where the
// user's session bus offers org.freedesktop.ScreenSaver, an Inhibit there is
// taken too (desktops that manage screen blanking themselves honour that one
// rather than logind's idle lock); it is a best effort and never a failure.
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
    // Takes one logind inhibitor lock; -1 on failure (reported).
    int inhibit(sd_bus* bus, const char* what);
    void inhibitScreenSaver();

    Options options_;
    int displayLock_ = -1; // "idle"
    int systemLock_ = -1;  // "sleep"
    // The ScreenSaver inhibition lives as long as the connection that took
    // it, so the connection is kept open while it is held.
    SdBusPtr sessionBus_;
    std::optional<std::uint32_t> screenSaverCookie_;
};

} // namespace orv::helper
