// Carries a power action out: shutdown, reboot and sleep by running the system's own tool as
// root (see platform/PowerCommands.hpp), lock by running `orv-helper lock` in the console
// user's session through the session bridge. In dry-run mode it only logs what it would run.
//
// Nothing here blocks a thread: a command is started through the process launcher and the
// operation (a coroutine) ends once the command has ended, so the power dispatcher knows when
// the next action may start.
//
// Log lines: "[dry-run] would execute: {command}", "{label} command succeeded",
// "{label} command failed with status {status}", "{label} command error: {error}",
// "Lock screen succeeded", "Lock screen failed" (and the session bridge's own lines), then
// after a lock that succeeded, within 2 s, "Screen locked" or "Lock requested; the desktop
// does not report its lock state" (see SessionPresence::confirmLock).
#pragma once

#include "platform/ProcessLauncher.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class FileLogger;
class SessionBridge;
class SessionPresence;

class MacPowerExecutor {
public:
    // `presence`: after a lock that succeeded, it confirms in the log whether the desktop
    // reports the screen locked (none: no confirmation).
    MacPowerExecutor(std::shared_ptr<FileLogger> logger,
                     std::shared_ptr<const SessionBridge> sessionBridge,
                     platform::ProcessLauncher& launcher, bool dryRun,
                     std::shared_ptr<SessionPresence> presence = nullptr);

    MacPowerExecutor(const MacPowerExecutor&) = delete;
    MacPowerExecutor& operator=(const MacPowerExecutor&) = delete;

    bool isDryRun() const { return dryRun_; }

    // Who is told when the machine is about to go away at the daemon's hand (a shutdown,
    // reboot or sleep outside dry-run mode): `going` is awaited just before the command runs,
    // `stayed` is called when the command failed. Set once at start-up, before any action.
    struct Departure {
        std::function<boost::asio::awaitable<void>()> going;
        std::function<void()> stayed;
    };
    void setDeparture(Departure departure) { departure_ = std::move(departure); }

    // Ends when the action is over (done, failed or only logged).
    boost::asio::awaitable<void> execute(PowerAction action) const;

    // Runs `executable` with `arguments` as root (no shell, the daemon's standard streams)
    // until it ends; `label` names it in the log lines. True when it succeeded (or, in dry-run
    // mode, was logged).
    boost::asio::awaitable<bool>
    runCommand(std::string executable, std::vector<std::string> arguments, std::string label) const;

private:
    std::shared_ptr<FileLogger> logger_;
    std::shared_ptr<const SessionBridge> sessionBridge_;
    platform::ProcessLauncher& launcher_;
    const bool dryRun_;
    std::shared_ptr<SessionPresence> presence_;
    Departure departure_;
};

} // namespace orv
