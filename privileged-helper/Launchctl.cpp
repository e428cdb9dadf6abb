/*
 * Runs /bin/launchctl as a child process for each operation on the job "system/" + label.
 * `daemonState` reads the result of "print" through `parsePrintOutput`. Unload and load map to
 * "bootout" and "bootstrap". Load passes the domain "system" and the description path as separate
 * arguments, not the `target_` string.
 */
#include "Launchctl.hpp"

#include "ChildProcess.hpp"

namespace orv::privileged {

Launchctl::Launchctl(std::string program, std::string label)
    : program_(std::move(program)), target_("system/" + label) {}

DaemonState Launchctl::parsePrintOutput(std::string_view output) {
    if (!utf8::isValid(output)) {
        return DaemonState::notLoaded;
    }
    return output.find("state = running") != std::string_view::npos ? DaemonState::running
                                                                    : DaemonState::loaded;
}

DaemonState Launchctl::daemonState() const {
    auto finished = runProcess(program_, {"print", target_}, CapturedStream::output);
    // A launch failure and a nonzero exit both count as notLoaded, before any output is looked at.
    if (!finished || finished->status != 0) {
        return DaemonState::notLoaded;
    }
    return parsePrintOutput(finished->captured);
}

HelperResult Launchctl::unload() const {
    return runTool(program_, {"bootout", target_}, "launchctl failed");
}

HelperResult Launchctl::load(const std::filesystem::path& installedDescription) const {
    return runTool(program_, {"bootstrap", "system", installedDescription.string()},
                   "launchctl failed");
}

HelperResult Launchctl::forgetRemoved() const {
    return {};
}

} // namespace orv::privileged
