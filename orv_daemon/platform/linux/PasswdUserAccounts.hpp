#pragma once

#include "platform/UserAccounts.hpp"

namespace orv::platform {

// The account database through getpwuid_r (files, LDAP, whatever the system's NSS serves).
class PasswdUserAccounts final : public UserAccounts {
public:
    std::optional<UserAccount> account(uid_t uid) const override;
};

} // namespace orv::platform
