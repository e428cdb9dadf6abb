// Keeps the computer awake for a number of seconds or without a time limit, through an
// `orv-helper keepawake start [seconds]` started detached in the console user's session, and
// reports whether it is on and until when.
//
//   enable(3600, false)  ends a running helper, starts a new one with the arguments
//                        keepawake start 3600, and logs "Keep-awake enabled (pid N)"
//   enable(0, true)      the same without a time limit (keepawake start)
//   disable()            sends the helper SIGTERM and logs "Keep-awake disabled (pid N)"
//
// At the expiry the daemon's own alarm disables it (the helper, given the same seconds, ends
// by itself at the same moment). In dry-run mode no helper is started, but the state and the
// alarm behave as if one were; the log says "[dry-run] keep-awake enabled" and "[dry-run]
// keep-awake disabled" (the latter on every disable, also while off).
//
// Beyond the plain contract:
//   - everything happens on the service's strand of the services loop; the operations are
//     coroutines that resume the caller on its own executor. Enables take turns (in the order
//     they were asked for), so two that overlap can never start two helpers of which only one
//     is recorded. A disable never waits behind an enable that is still starting its helper: it
//     ends that helper at once ("Keep-awake cancelled while starting (pid N)"), and that enable
//     then reports success (it was replaced).
//   - enable succeeds once the helper holds its inhibitors, which it says by writing one byte
//     to the pipe it is given (ORV_READY_FD). End of file without the byte means it could not
//     hold them: "Keep-awake helper ended right after start (pid N)", helperLaunchFailed. A
//     helper that does neither within `readinessLimit` counts as holding.
//   - the recorded helper is watched and signalled through its pidfd, so a signal can never
//     reach another process that got the same ID. When it ends before anybody disabled it
//     (killed, its user logged out), keep-awake is switched off and "Keep-awake helper ended by
//     itself (pid N)" is logged, so that the state never claims a keep-awake nothing holds.
//   - the expiry is a point of the boot clock (see platform/Timekeeper.hpp): a suspend counts,
//     a step of the wall clock does not, and once the point has passed the state reads as off
//     even before the alarm has been handled.
//   - after `stop` (the daemon's stop sequence) keep-awake is off and every later enable fails
//     with helperLaunchFailed, so no helper outlives the daemon.
#pragma once

#include "platform/ProcessLauncher.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/Timekeeper.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/awaitable.hpp>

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
    // How long a new helper may take to say it holds its inhibitors before it counts as holding.
    static constexpr std::chrono::seconds readinessLimit{2};
    // Expiries later than this are reported as this moment (the last second that the
    // four-digit year of the date format can write).
    static constexpr std::chrono::sys_seconds latestExpiry{std::chrono::seconds(253402300799)};

    // `expiresAt` as it travels to clients: ISO 8601 internet date and time in UTC without
    // fractional seconds, e.g. "2025-03-01T18:30:00Z".
    static std::string isoDateTime(std::chrono::sys_seconds time);

    KeepAwakeService(std::shared_ptr<FileLogger> logger,
                     std::shared_ptr<const SessionBridge> sessionBridge, bool dryRun,
                     platform::ServicesLoop& loop, platform::ProcessLauncher& launcher,
                     std::shared_ptr<platform::Timekeeper> timekeeper);
    ~KeepAwakeService();

    KeepAwakeService(const KeepAwakeService&) = delete;
    KeepAwakeService& operator=(const KeepAwakeService&) = delete;

    bool isDryRun() const;
    const std::string& queueLabel() const;

    // Keeps the computer awake for `seconds` (indefinite false) or without a limit (indefinite
    // true). Fails with KeepAwakeDurationError::invalidDuration for negative seconds, before
    // anything changes, and with KeepAwakeServiceError::helperLaunchFailed when no helper
    // holds the keep-awake (keep-awake is then off). 0 seconds only switches it off.
    boost::asio::awaitable<std::expected<void, std::error_code>> enable(std::int64_t seconds,
                                                                        bool indefinite);

    // Switches keep-awake off: the helper, if any, gets SIGTERM.
    boost::asio::awaitable<void> disable();

    // From any thread.
    KeepAwakeInfo keepAwakeInfo() const;

    // The daemon's stop: disable, and refuse every later enable. Idempotent; call it on the
    // services loop's thread (or while no thread runs the loop).
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
