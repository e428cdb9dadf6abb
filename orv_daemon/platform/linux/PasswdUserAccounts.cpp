#include "platform/linux/PasswdUserAccounts.hpp"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orv::platform {

std::optional<UserAccount> PasswdUserAccounts::account(uid_t uid) const {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != 0 || found == nullptr || entry.pw_name == nullptr ||
            entry.pw_name[0] == '\0' || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0')
            return std::nullopt;
        return UserAccount{
            .uid = entry.pw_uid, .gid = entry.pw_gid, .name = entry.pw_name, .home = entry.pw_dir};
    }
}

} // namespace orv::platform
