#include "platform/macos/LaunchctlUserLaunch.hpp"

namespace orv::platform {

std::vector<std::string> LaunchctlUserLaunch::programWords(const UserIdentity& user) const {
    return {"/bin/launchctl", "asuser", std::to_string(user.uid)};
}

std::string LaunchctlUserLaunch::shellWords(const UserIdentity& user) const {
    return "launchctl asuser " + std::to_string(user.uid);
}

} // namespace orv::platform
