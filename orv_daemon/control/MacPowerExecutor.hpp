// Carries a power action out: shutdown, reboot and sleep by running the system's own tool as
// root (see platform/PowerCommands.hpp), lock by running `orv-helper lock` in the console
// user's session through the session bridge. In dry-run mode it only logs what it would run.
//
// Nothing here waits on the calling thread: a command is started through the process launcher
// and `done` runs once it has ended (on the services loop), so the power queue on that loop is
// never blocked while a command runs, yet knows when the next action may start.
//
// Log lines: "[dry-run] would execute: {command}", "{label} command succeeded",
// "{label} command failed with status {status}", "{label} command error: {error}",
// "Lock screen succeeded", "Lock screen failed" (and the session bridge's own lines).
#pragma once

#include "platform/ProcessLauncher.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class FileLogger;
class SessionBridge;

class MacPowerExecutor {
public:
    // Runs exactly once when the action is over (done, failed or only logged).
    using Completion = std::function<void()>;

    MacPowerExecutor(std::shared_ptr<FileLogger> logger,
                     std::shared_ptr<const SessionBridge> sessionBridge,
                     platform::ProcessLauncher& launcher, bool dryRun);

    MacPowerExecutor(const MacPowerExecutor&) = delete;
    MacPowerExecutor& operator=(const MacPowerExecutor&) = delete;

    bool isDryRun() const { return dryRun_; }

    void execute(PowerAction action, Completion done) const;

    // Runs `executable` with `arguments` as root (no shell, the daemon's standard streams);
    // `label` names it in the log lines.
    void runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& label, Completion done) const;

private:
    std::shared_ptr<FileLogger> logger_;
    std::shared_ptr<const SessionBridge> sessionBridge_;
    platform::ProcessLauncher& launcher_;
    const bool dryRun_;
};

} // namespace orv
