// What systemd-logind tells about seats and sessions, read through sd-login (which reads the
// files logind keeps under /run/systemd; every call reads them afresh).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orv::platform {

struct LoginSession {
    std::string id;
    uid_t uid = 0;
    // "user", "greeter", "lock-screen", "background"; empty when unknown.
    std::string sessionClass{};
    // "x11", "wayland", "tty", "mir", "unspecified"; empty when unknown.
    std::string type{};
    // The X11 display name; empty when the session has none.
    std::string display{};
};

class LoginView {
public:
    virtual ~LoginView() = default;
    // The active session of `seat`; none when the seat does not exist (a machine without a
    // screen, or without logind) or has no active session.
    virtual std::optional<LoginSession> activeSession(std::string_view seat) const = 0;
};

class SdLoginView final : public LoginView {
public:
    std::optional<LoginSession> activeSession(std::string_view seat) const override;
};

} // namespace orv::platform
