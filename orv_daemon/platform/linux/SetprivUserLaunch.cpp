#include "platform/linux/SetprivUserLaunch.hpp"

namespace orv::platform {

std::vector<std::string> SetprivUserLaunch::programWords(const UserIdentity& user) const {
    const auto gid =
        user.gid ? static_cast<unsigned long>(*user.gid) : static_cast<unsigned long>(user.uid);
    return {program, "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(gid),
            "--init-groups", "--"};
}

std::string SetprivUserLaunch::shellWords(const UserIdentity& user) const {
    std::string text;
    for (const auto& word : programWords(user)) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

} // namespace orv::platform
