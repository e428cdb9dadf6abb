#pragma once

#include "platform/ScreenLocker.hpp"

#include <functional>
#include <optional>
#include <string>

namespace orv::helper {

// Locks the graphical session on Linux, trying in order:
//  1. logind: org.freedesktop.login1.Manager.LockSession for the helper's own
//     login session, over the system bus;
//  2. org.freedesktop.ScreenSaver.Lock on the user's session bus;
//  3. the program xdg-screensaver with the argument "lock".
// The first method that reports success ends the attempt.
class LinuxScreenLocker final : public ScreenLocker {
public:
    struct Options {
        // Empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured).
        std::string systemBusAddress;
        // Empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS honoured).
        std::string sessionBusAddress;
        std::string xdgScreensaverPath = "/usr/bin/xdg-screensaver";
        // Finds the login session to lock; absent when there is none.
        std::function<std::optional<std::string>()> findSessionId = findOwnSessionId;
    };

    LinuxScreenLocker();
    explicit LinuxScreenLocker(Options options);

    bool lockScreen() override;

    // The helper's login session: the session of its own process (cgroup),
    // else XDG_SESSION_ID, else the graphical session of its user. The last
    // one matters because the daemon starts the helper as the user but from
    // outside the user's session.
    static std::optional<std::string> findOwnSessionId();

private:
    bool lockWithLogind();
    bool lockWithScreenSaver();
    bool lockWithXdgScreensaver();

    Options options_;
};

} // namespace orv::helper
