// The command lines that start a program as the console user: without a shell, for a launch
// that is waited for, and as shell text for a detached launch whose process ID is wanted.
//
// Both put the launch form's words (setpriv on Linux, launchctl asuser on macOS) in front of
// "/usr/bin/env", the user's environment entries, the program and its arguments:
//
//   /usr/bin/setpriv --reuid=1000 --regid=1000 --init-groups -- /usr/bin/env HOME=/home/ann ...
//       /usr/local/libexec/orvane-server/orv-helper lock
//
// In the shell text every entry, the program and every argument are quoted, and the job's
// output goes to /dev/null so that the shell prints only the job's process ID:
//
//   /usr/bin/setpriv ... -- /usr/bin/env 'HOME=/home/ann' ... '/usr/local/.../orv-helper'
//       'keepawake' 'start' '3600' >/dev/null 2>&1 & echo $!
//
// Empty lists leave their neighbouring spaces in place (two spaces in a row).
#pragma once

#include "platform/UserLaunchForm.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::UserCommandLine {

inline constexpr const char* envProgram = "/usr/bin/env";

// `text` between apostrophes, each apostrophe inside written as '\'' (close the quote, an
// escaped apostrophe, open again): safe for any text in a POSIX shell.
std::string shellQuoted(std::string_view text);

// The process ID the detached launch printed: surrounding white space and line breaks are
// ignored, the rest must be an optional sign and decimal digits forming a positive number that
// fits 32 bits. Anything else (empty output, other characters, overflow, zero or a negative
// number, which would name a process group to a signal) gives none.
std::optional<pid_t> parseProcessID(std::string_view output);

std::vector<std::string> waitingCommand(const platform::UserLaunchForm& form,
                                        const platform::UserIdentity& user,
                                        const std::vector<std::string>& environment,
                                        const std::string& executable,
                                        const std::vector<std::string>& arguments);

std::string detachedCommand(const platform::UserLaunchForm& form,
                            const platform::UserIdentity& user,
                            const std::vector<std::string>& environment,
                            const std::string& executable,
                            const std::vector<std::string>& arguments);

} // namespace orv::UserCommandLine
