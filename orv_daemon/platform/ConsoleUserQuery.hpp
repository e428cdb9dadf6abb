// Who sits at the computer: the user of the graphical session in front of the screen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

struct ConsoleUser {
    uid_t uid = 0;
    // "NAME=value" entries that a process started for this user needs to reach the user's
    // session (its bus, its display), in a fixed order; empty where the per-user launch finds
    // the session by itself.
    std::vector<std::string> sessionEnvironment{};
};

class ConsoleUserQuery {
public:
    virtual ~ConsoleUserQuery() = default;

    // The console user, asked afresh on every call; none when nobody is logged in at the
    // screen (a login screen shows, the session belongs to root, or there is no screen at all).
    virtual std::optional<ConsoleUser> consoleUser() const = 0;
};

} // namespace orv::platform
