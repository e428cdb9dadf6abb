// How a root process starts a program as a given user inside that user's session: the words
// put in front of "/usr/bin/env ENTRIES... PROGRAM ARGUMENTS...". Each operating system has
// one form; every word of it must hand on to the next program by exec, so that the process
// started is the one that ends up running the program (its PID is the program's PID).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

struct UserIdentity {
    uid_t uid = 0;
    // The user's primary group; none when the user has no account entry.
    std::optional<gid_t> gid{};
};

class UserLaunchForm {
public:
    virtual ~UserLaunchForm() = default;

    // The program (an absolute path) and its arguments, for a launch without a shell.
    virtual std::vector<std::string> programWords(const UserIdentity& user) const = 0;

    // The same as text for `/bin/sh -c` (user and group IDs are plain decimal numbers, so
    // nothing in it needs quoting).
    virtual std::string shellWords(const UserIdentity& user) const = 0;
};

} // namespace orv::platform
