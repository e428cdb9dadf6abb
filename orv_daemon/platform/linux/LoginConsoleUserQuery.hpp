// The console user on Linux: the user of the active session on seat0 (the seat with the
// computer's own screen and keyboard), as logind reports it.
//
// Nobody is at the console when seat0 does not exist (a headless machine) or has no active
// session, when that session is a greeter's (the display manager's login screen), or when it
// belongs to root.
//
// Besides the user ID it gives what a process started for the user outside the session needs
// to reach it:
//   XDG_RUNTIME_DIR=/run/user/UID
//   DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/UID/bus     (the user's session bus)
//   DISPLAY=...           the session's X11 display, when logind knows one
//   WAYLAND_DISPLAY=...   for a Wayland session: the compositor's socket in the runtime
//                         directory (the lowest-numbered "wayland-N" socket owned by the user;
//                         logind does not record it, and the environment of the session's
//                         processes is not read)
//   XDG_SESSION_ID=...    the session itself, so that the helper locks exactly this one
#pragma once

#include "platform/ConsoleUserQuery.hpp"
#include "platform/linux/LoginView.hpp"

#include <filesystem>
#include <memory>

namespace orv::platform {

class LoginConsoleUserQuery final : public ConsoleUserQuery {
public:
    // `runtimeRoot` holds the users' runtime directories (one per user ID).
    explicit LoginConsoleUserQuery(std::shared_ptr<const LoginView> view,
                                   std::filesystem::path runtimeRoot = "/run/user");

    std::optional<ConsoleUser> consoleUser() const override;

private:
    std::shared_ptr<const LoginView> view_;
    std::filesystem::path runtimeRoot_;
};

} // namespace orv::platform
