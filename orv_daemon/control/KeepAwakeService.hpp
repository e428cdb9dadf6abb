// Keeps the computer awake for a number of seconds or without a time limit, through an
// `orv-helper keepawake start [seconds]` started detached in the console user's session, and
// reports whether it is on and until when.
//
//   enable(3600, false)  ends a running helper, starts a new one with the arguments
//                        keepawake start 3600, and logs "Keep-awake enabled (pid N)"
//   enable(0, true)      the same without a time limit (keepawake start)
//   disable()            sends the helper SIGTERM and logs "Keep-awake disabled (pid N)"
//
// At the expiry the daemon's own timer disables it (the helper, given the same seconds, ends
// by itself at the same moment). In dry-run mode no helper is started, but the state and the
// timer behave as if one were; the log says "[dry-run] keep-awake enabled" and "[dry-run]
// keep-awake disabled" (the latter on every disable, also while off).
//
// Beyond the plain contract:
//   - enable and disable are serialised: they run one after another, in the order they were
//     asked for, on the service's queue (a strand on the services loop), so two requests that
//     overlap can never start two helpers of which only one is recorded. The callers wait for
//     their turn; nothing is held while they wait.
//   - the recorded helper is watched (pidfd). When it ends before anybody disabled it (killed,
//     its user logged out), keep-awake is switched off and "Keep-awake helper ended by itself
//     (pid N)" is logged, so that the state never claims a keep-awake that nothing holds.
//   - enable succeeds only once the helper holds its inhibitors, which it shows by taking over
//     SIGTERM (it does so right after taking them). A helper that ends first (it could not take
//     them) makes enable fail with helperLaunchFailed after "Keep-awake helper ended right
//     after start (pid N)". Where that cannot be seen the helper counts as holding at once,
//     and one that has done neither after `readinessLimit` counts as holding too (the watch
//     still notices its end).
//   - after `stop` (the daemon's stop sequence) keep-awake is off and every later enable fails
//     with helperLaunchFailed, so no helper outlives the daemon.
//
// The public operations block their caller until their turn has come and gone; they must not
// be called on the services loop's thread.
#pragma once

#include "platform/ProcessControl.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/ServicesLoop.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace orv {

enum class KeepAwakeServiceError { helperLaunchFailed = 1 };

const std::error_category& keepAwakeServiceErrorCategory() noexcept;
std::error_code make_error_code(KeepAwakeServiceError error) noexcept;

} // namespace orv

template <> struct std::is_error_code_enum<orv::KeepAwakeServiceError> : std::true_type {};

namespace orv {

class FileLogger;
class SessionBridge;

class KeepAwakeService {
public:
    // How often a new helper is looked at while it takes its inhibitors, and how long at most.
    static constexpr std::chrono::milliseconds readinessPollInterval{20};
    static constexpr std::chrono::seconds readinessLimit{10};
    // Expiries later than this are reported as this moment (the last second that the
    // four-digit year of the date format can write).
    static constexpr std::chrono::sys_seconds latestExpiry{std::chrono::seconds(253402300799)};

    // `expiresAt` as it travels to clients: ISO 8601 internet date and time in UTC without
    // fractional seconds, e.g. "2025-03-01T18:30:00Z".
    static std::string isoDateTime(std::chrono::sys_seconds time);

    KeepAwakeService(std::shared_ptr<FileLogger> logger,
                     std::shared_ptr<const SessionBridge> sessionBridge, bool dryRun,
                     platform::ServicesLoop& loop, platform::ProcessLauncher& launcher,
                     std::shared_ptr<const platform::ProcessControl> processes);
    ~KeepAwakeService();

    KeepAwakeService(const KeepAwakeService&) = delete;
    KeepAwakeService& operator=(const KeepAwakeService&) = delete;

    bool isDryRun() const;
    const std::string& queueLabel() const;

    // Keeps the computer awake for `seconds` (indefinite false) or without a limit (indefinite
    // true). Fails with KeepAwakeDurationError::invalidDuration for negative seconds, before
    // anything changes, and with KeepAwakeServiceError::helperLaunchFailed when no helper
    // holds the keep-awake (keep-awake is then off). 0 seconds only switches it off.
    std::expected<void, std::error_code> enable(std::int64_t seconds, bool indefinite);

    // Switches keep-awake off: the helper, if any, gets SIGTERM.
    void disable();

    KeepAwakeInfo keepAwakeInfo() const;

    // The daemon's stop: disable, and refuse every later enable. Idempotent.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
