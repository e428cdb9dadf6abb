// What other programs hold against a power action: the system's inhibitors (logind's, on
// Linux). A package manager that is upgrading the system holds a "block" inhibitor on
// "shutdown" (and often "sleep"); the power dispatcher asks before it carries an action out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

struct Inhibitor {
    // The locks it takes, joined by colons ("shutdown:sleep", "idle").
    std::string what;
    // Who holds it and why, as the holder named them ("apt", "Upgrading packages").
    std::string who;
    std::string why;
    // "block" or "delay".
    std::string mode;
    uid_t uid = 0;
    pid_t pid = 0;

    // True when it blocks `lock` ("shutdown", "sleep", "idle") outright: its mode is "block"
    // and `lock` is one of the locks it takes.
    bool blocks(std::string_view lock) const;

    bool operator==(const Inhibitor&) const = default;
};

class InhibitorQuery {
public:
    using Result = std::expected<std::vector<Inhibitor>, std::string>;

    virtual ~InhibitorQuery() = default;

    // The inhibitors held right now, or why they could not be learned (a sentence for the log:
    // no system bus, no logind). Resumes the caller on its own executor; never blocks a thread.
    virtual boost::asio::awaitable<Result> listInhibitors() = 0;
};

} // namespace orv::platform
