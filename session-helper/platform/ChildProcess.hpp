#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace orv::helper {

// Running the small tools the helper needs (screen lockers, perl, the mixers, osascript).
//
// orv-helper's standard output belongs to nobody: the daemon waits only for the exit
// status, so everything a child prints on its standard output is sent to our standard
// error instead. Standard input and error are inherited unchanged.

// Exit status of a finished child: its exit code, or 128 + the signal number when a
// signal ended it (the shell's convention, so a crash never reads as success).
using ExitStatus = int;

// Starts `path` with `arguments` (argument zero is `path` itself, the caller passes
// only the words after it) and waits for it. The error is the reason the program could
// not be started (for example "No such file or directory").
std::expected<ExitStatus, std::error_code> runChild(const std::string& path,
                                                    const std::vector<std::string>& arguments);

struct CapturedRun {
    ExitStatus status = 0;
    std::string output; // everything the child wrote to its standard output
};

// Like runChild, but collects the child's standard output instead of forwarding it.
std::expected<CapturedRun, std::error_code>
runChildCapturingOutput(const std::string& path, const std::vector<std::string>& arguments);

// True when `path` names a regular file (after following symbolic links) that the
// process may execute.
bool isExecutableFile(const std::string& path);

} // namespace orv::helper
