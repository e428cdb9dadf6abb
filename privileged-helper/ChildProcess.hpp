// Running a system tool (systemctl, launchctl) and collecting one of its output streams.
#pragma once

#include "HelperError.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orv::privileged {

struct FinishedProcess {
    int status = -1;      // exit status, or -1 when it did not exit normally
    std::string captured; // the captured stream, complete
};

enum class CapturedStream { output, error };

// Runs the program with the arguments (no shell), a small fixed environment, standard input
// from /dev/null, the chosen stream captured and the other one discarded, and waits for it
// without a time limit. The error is the errno of a failed start.
std::expected<FinishedProcess, int> runProcess(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               CapturedStream captured);

// The error record of a tool that exited with a non-zero status: code launchctlFailed with its
// standard error trimmed of white space, or `notUtf8Text` when that is not UTF-8. An empty
// text stays empty.
HelperErrorRecord toolFailure(std::string_view errorOutput, std::string_view notUtf8Text);

// Runs the tool for its effect: success on exit status 0; otherwise toolFailure; a tool that
// cannot be started gives its posix error.
HelperResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                     std::string_view notUtf8Text);

} // namespace orv::privileged
