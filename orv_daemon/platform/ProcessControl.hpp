// Signals to processes the daemon does not own as children (the detached keep-awake helper),
// and a look at whether such a process has taken over a signal yet.
#pragma once

#include <sys/types.h>

#include <optional>

namespace orv::platform {

class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Sends `signal` to process `pid`; whether that worked is not reported (the process may
    // have ended already).
    virtual void sendSignal(pid_t pid, int signal) const = 0;

    // Whether process `pid` has a handler of its own installed for `signal` right now; none
    // when the system cannot tell (no such process, or no way to look).
    virtual std::optional<bool> catchesSignal(pid_t pid, int signal) const = 0;
};

} // namespace orv::platform
