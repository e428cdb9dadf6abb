// Who is at the computer's screen, and what the desktop says about it: the `session` of the
// control information, the decision of an "only if idle" power action, and the confirmation
// that a lock took effect.
//
// The state comes from the login manager's watch (logind's seat0 and its active session,
// followed through its signals on the presence's strand of the services loop); readers get a
// copy published after every change, so a request never waits for the bus. While logind
// cannot be asked, the console user of the login records (sd-login) is shown, with nothing
// known about lock or idle time.
//
// What is reported, and when a value is null:
//   - user: the session's user name. Nobody (null session): no active session on seat0, the
//     display manager's login screen (class "greeter"), or root's session.
//   - locked: true when the desktop says so (logind's LockedHint). An unlocked hint is taken
//     as "unlocked" (false) only when the desktop is known to report its lock: the hint has
//     been seen true in this session since the daemon watches it, or the session's desktop is
//     one that sets it (GNOME, KDE Plasma). Otherwise it is null: lockers of wlroots desktops
//     (swaylock) never set the hint, and their "unlocked" would be a guess.
//   - idleSeconds: for a graphical session (x11, wayland, mir) whose desktop reports idleness
//     (logind's IdleHint, set through SetIdleHint; swayidle's `idlehint N`): while idle, the
//     seconds since the desktop declared it idle, counted on the monotonic clock (time asleep
//     does not count, so it never says more than it knows); while not idle, 0. Null when the
//     hint has never changed in this session (IdleSinceHint 0: the desktop does not report
//     idleness, or has not seen the session idle yet) and for text consoles, whose idleness
//     logind computes without telling anybody when it changes.
//   - activeSince: when the session became the one at the screen, as the daemon saw it happen;
//     for the session that was at the screen when the daemon started, when it was created.
//
// Log lines: "Cannot follow who is at the screen: {reason}" when logind can no longer be asked
// (once until it can be again; nothing when it never could, as on a machine without a system
// bus), "Following who is at the screen again" when it can; after a lock,
// "Screen locked" or "Lock requested; the desktop does not report its lock state".
#pragma once

#include "platform/ConsoleUserQuery.hpp"
#include "platform/LoginSessionWatch.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/Timekeeper.hpp"
#include "platform/UserAccounts.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv {

class FileLogger;

class SessionPresence : public std::enable_shared_from_this<SessionPresence> {
public:
    // What "only if idle for N seconds" finds.
    struct Verdict {
        bool inUse = false;
        // For the log: "idle for 42 s, not 600 s", "ann is at the screen and its desktop does
        // not report idle time", "nobody is at the screen", "idle for 700 s".
        std::string reason;
    };

    SessionPresence(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                    std::shared_ptr<platform::LoginSessionWatch> watch,
                    std::shared_ptr<const platform::ConsoleUserQuery> console,
                    std::shared_ptr<const platform::UserAccounts> accounts,
                    std::shared_ptr<platform::Timekeeper> timekeeper);
    ~SessionPresence();

    SessionPresence(const SessionPresence&) = delete;
    SessionPresence& operator=(const SessionPresence&) = delete;

    // Starts following the watch. Once.
    void start();
    // Stops following it; waiting lock confirmations end. On the loop's thread (or while no
    // thread runs it). Idempotent.
    void stop();

    // Who is at the screen now; none when nobody is. Thread-safe, never waits for the bus.
    std::optional<SessionInfo> current() const;

    // Whether the computer counts as in use for an action that may run only after `seconds`
    // without use: somebody at the screen who was active within that time, or whose idle time
    // is unknown. Nobody at the screen counts as idle. Thread-safe.
    Verdict idleFor(std::int64_t seconds) const;

    // Resumes with true as soon as the screen's session says it is locked (at once when it is
    // already), false when `timeout` passes first.
    boost::asio::awaitable<bool> waitForLock(std::chrono::milliseconds timeout);

    // After a lock of the screen: watches for up to `timeout` whether the desktop reports it
    // locked, and logs "Screen locked" or "Lock requested; the desktop does not report its
    // lock state". Returns at once; the watching runs on the presence's strand.
    void confirmLock(std::chrono::milliseconds timeout = lockConfirmationTime);
    static constexpr std::chrono::milliseconds lockConfirmationTime{2000};

    // Calls `changed` on the presence's strand after each change of what the watch reports
    // (who is at the screen, a lock or idle hint, logind lost or back), from then on until
    // stop(). A listener that wants its own strand posts there. Thread-safe.
    void onChange(std::function<void()> changed);

    // Whether a desktop of this name (logind's Desktop, from XDG_SESSION_DESKTOP) is known to
    // set LockedHint whenever it locks and unlocks.
    static bool desktopReportsLock(std::string_view desktop);

private:
    // What readers see: the watch's last state and what the presence learned from the states
    // before it.
    struct Snapshot {
        platform::LoginState state;
        std::chrono::sys_seconds activeSince{};
        // The session shown has been seen locked since the daemon watches it.
        bool lockSeen = false;
    };

    void update(const platform::LoginState& state);
    std::optional<SessionInfo> describe(const Snapshot& snapshot) const;

    std::shared_ptr<FileLogger> logger_;
    platform::ServicesLoop& loop_;
    platform::ServicesLoop::Strand strand_;
    std::shared_ptr<platform::LoginSessionWatch> watch_;
    std::shared_ptr<const platform::ConsoleUserQuery> console_;
    std::shared_ptr<const platform::UserAccounts> accounts_;
    std::shared_ptr<platform::Timekeeper> timekeeper_;

    // Strand only:
    bool started_ = false;
    bool stopped_ = false;
    bool everKnown_ = false;
    bool outageLogged_ = false;
    Snapshot tracked_;
    // The sessions seen locked (their desktops report their lock).
    std::set<std::string> lockReporters_;
    // Lock confirmations waiting for the next state.
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
    // Told of every change (onChange).
    std::vector<std::function<void()>> listeners_;

    // Written on the strand, read anywhere.
    mutable std::mutex publishedLock_;
    Snapshot published_;
};

} // namespace orv
