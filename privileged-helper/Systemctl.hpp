// systemd, driven only through the systemctl program: the state of the daemon's unit, and
// commands whose failure carries systemctl's own error text.
#pragma once

#include "HelperError.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orv::privileged {

enum class DaemonState {
    notLoaded, // systemd does not know the unit, or the question could not be answered
    loaded,    // known but not running
    running,   // known and active (or starting, reloading, stopping)
};

class Systemctl {
public:
    explicit Systemctl(std::string program);

    // "show --property=LoadState --property=ActiveState UNIT". Never fails: a program that
    // cannot be run, a non-zero exit status, output that is not UTF-8 or a LoadState of
    // "not-found" all answer notLoaded.
    DaemonState daemonState(std::string_view unit) const;

    // Runs systemctl with the arguments and waits for it. Exit status 0 is success; any other
    // status fails with code launchctlFailed and systemctl's standard error, trimmed ("systemctl
    // failed" when that is not UTF-8; an empty text stays empty). A program that cannot be
    // started fails with its posix error. Standard output is discarded.
    HelperResult run(const std::vector<std::string>& arguments) const;

    // What a state answer of `show` means; exposed for the table test of the parser.
    static DaemonState parseShowOutput(std::string_view output);

private:
    std::string program_;
};

} // namespace orv::privileged
