// Who sits at the computer's screen, as the login manager reports it and as it changes: the
// session in front of the screen with what its desktop says about it (whether it is locked,
// whether it is idle and since when). On Linux that is logind's seat0 and its active session,
// followed through logind's signals (see linux/LogindSessionWatch.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orv::platform {

// The session in front of the screen, as the login manager describes it.
struct ScreenSession {
    std::string id{};
    uid_t uid = 0;
    std::string user{};
    // "user", "greeter", "lock-screen", "background"; empty when unknown.
    std::string sessionClass{};
    // "x11", "wayland", "mir", "tty", "unspecified"; empty when unknown.
    std::string type{};
    // The desktop environment the session runs, as it named itself ("GNOME", "KDE", "sway");
    // empty when it did not.
    std::string desktop{};
    // The desktop's own hints: whether it has locked the screen, and whether it counts the
    // session as idle, with the moment that hint last changed on the monotonic clock
    // (CLOCK_MONOTONIC; zero when the hint has never changed in this session).
    bool lockedHint = false;
    bool idleHint = false;
    std::chrono::microseconds idleSinceMonotonic{};
    // When the session was created (zero when unknown).
    std::chrono::system_clock::time_point createdAt{};

    bool operator==(const ScreenSession&) const = default;
};

struct LoginState {
    // False while the login manager cannot be asked (no bus, not running, not answering):
    // nothing is known then, not even whether anybody is at the screen.
    bool known = false;
    // The active session of the screen's seat; none when nobody is logged in there (or the
    // machine has no screen).
    std::optional<ScreenSession> active{};
    // While not known: why, as a sentence for the log.
    std::string problem{};

    bool operator==(const LoginState&) const = default;
};

class LoginSessionWatch {
public:
    // Receives every state the watch learns (also one equal to the last), on the executor the
    // watch was started on.
    using Listener = std::function<void(const LoginState&)>;

    virtual ~LoginSessionWatch() = default;

    // Starts watching; `listener` hears the first state as soon as it is known (or that it
    // cannot be), then every change. Everything happens on `executor` (a strand), which must
    // outlive `stop`. Call it once.
    virtual void start(boost::asio::any_io_executor executor, Listener listener) = 0;

    // Stops watching; the listener is not called again. On the executor's thread, or while
    // nothing runs it. Idempotent.
    virtual void stop() = 0;
};

} // namespace orv::platform
