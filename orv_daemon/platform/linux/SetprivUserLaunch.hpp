#pragma once

#include "platform/UserLaunchForm.hpp"

namespace orv::platform {

// Linux: /usr/bin/setpriv --reuid=UID --regid=GID --init-groups --
//
// setpriv takes the user's IDs and the groups of its account entry and then execs what
// follows. The process stays outside the user's login session (in the daemon's service), but
// with the environment the caller adds it reaches the user's session bus, logind (which lets
// a user lock their own session) and the sound server.
//
// A user without an account entry has no group: the user's ID stands in for it, and setpriv
// then refuses to start anything, because --init-groups needs the account entry. The launch
// fails with setpriv's exit status; nothing ever runs with root's group.
class SetprivUserLaunch final : public UserLaunchForm {
public:
    static constexpr const char* program = "/usr/bin/setpriv";

    std::vector<std::string> programWords(const UserIdentity& user) const override;
    std::string shellWords(const UserIdentity& user) const override;
};

} // namespace orv::platform
