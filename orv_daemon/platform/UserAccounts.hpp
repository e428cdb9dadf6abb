// The system's account database, as far as starting a process for a user needs it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orv::platform {

struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0; // primary group
    std::string name;
    std::string home;
};

class UserAccounts {
public:
    virtual ~UserAccounts() = default;

    // The account with this user ID; none when there is no entry, or when the entry has no
    // login name or no home directory (such an entry is treated like a missing one).
    virtual std::optional<UserAccount> account(uid_t uid) const = 0;
};

} // namespace orv::platform
