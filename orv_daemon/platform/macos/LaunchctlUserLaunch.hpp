#pragma once

#include "platform/UserLaunchForm.hpp"

namespace orv::platform {

// macOS: `launchctl asuser UID` runs what follows in the user's per-user launchd context (the
// graphical session) and execs it. Without a shell the program is /bin/launchctl; in shell
// text the word launchctl is found through the shell's search path. The group is not used.
class LaunchctlUserLaunch final : public UserLaunchForm {
public:
    std::vector<std::string> programWords(const UserIdentity& user) const override;
    std::string shellWords(const UserIdentity& user) const override;
};

} // namespace orv::platform
