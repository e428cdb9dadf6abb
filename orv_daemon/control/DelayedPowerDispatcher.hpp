// Runs power actions after their delay, one after another, on the strand
// "io.orvane.orvane-server.power-dispatch" of the services loop.
//
// `schedule` logs "Scheduling {action} immediately" or "Scheduling {action} in {seconds}s" and
// records the action with its due time; actions run in the order of their due times (equal
// times in the order they were scheduled), each logging "Executing {action}" and handing the
// action to the executor; the next due action waits until the executor is done with the
// previous one (a running command has ended). An action never starts before `release` says
// its answer has been sent, so a delay of 0 still runs after the client has its answer.
//
// Waiting actions are recorded: they can be listed and cancelled, at most `maximumWaiting` of
// them wait at once, and each has an ID that is never reused while the daemon runs. Their due
// times are points of the boot clock (see platform/Timekeeper.hpp): a delay goes on while the
// machine is suspended, and an action whose time came while it slept runs once, right after it
// resumes ("Executing shutdown (due 2 h 3 min ago, while asleep)"). `stop` drops every action
// that has not started.
//
// A running upgrade is waited for: just before a shutdown, reboot or sleep is carried out, the
// inhibitors are asked for (logind's), and while another program holds a "block" inhibitor on
// "shutdown" (for shutdown and reboot) or "sleep" (for sleep) the action stays pending, listed
// and cancellable: "Delaying shutdown: blocked by apt (Upgrading packages)" (again only when
// the holders change), asked again every `inhibitorRetry`; after `longestInhibitorWait` it is
// carried out regardless ("Carrying out shutdown after waiting 30 min: still blocked by …").
// Meanwhile the other actions run in due order. An action scheduled with `force` is not held
// back. When the inhibitors cannot be asked for (no system bus, no logind), the line "Could not
// check inhibitors before shutdown: …; going ahead" is logged and the action runs. Dry-run mode
// asks and waits the same way.
//
// Actions due at least 10 s ahead are announced at the screen and can be cancelled there (see
// PowerNotices): "Cancelled shutdown (id 3) from the desktop".
//
// An action scheduled "only if idle for N seconds" is looked at again when it falls due (and
// at every later look while an inhibitor holds it back): when somebody at the screen has used
// the computer within the last N seconds, or is there and its idle time is unknown (see
// SessionPresence::idleFor), it is dropped from the list with the line "Declined shutdown
// (id 3) when it fell due: in use (idle for 42 s, not 600 s)" and its notice is withdrawn as
// cancelled. Nobody at the screen counts as idle.
#pragma once

#include "platform/InhibitorQuery.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/Timekeeper.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class FileLogger;
class MacPowerExecutor;
class SessionBridge;
class SessionPresence;

class DelayedPowerDispatcher {
public:
    // Longer delays are waited for this long instead (about a hundred years).
    static constexpr std::int64_t maximumDelaySeconds = 36525LL * 24 * 60 * 60;
    // Most actions waiting at once; `schedule` refuses more.
    static constexpr std::size_t maximumWaiting = 64;
    // While an inhibitor blocks a due action, it is asked for again this often, and at most
    // this long before the action is carried out regardless.
    static constexpr std::chrono::seconds inhibitorRetry{10};
    static constexpr std::chrono::minutes longestInhibitorWait{30};

    struct PendingAction {
        std::uint64_t id = 0;
        PowerAction action = PowerAction::shutdown;
        std::chrono::sys_seconds dueAt{};
        std::chrono::sys_seconds requestedAt{};
        std::string client; // who asked ("[IPv4]192.168.1.20:52344")
        // Carried out only when the computer has not been used for this many seconds.
        std::optional<std::int64_t> ifIdle;

        // As the API shows it: times as ISO 8601 in UTC, the action by its name.
        PendingPowerAction toWire() const;
    };
    // `schedule` refused: too many actions wait. Retry after this long (the earliest due one).
    struct Full {
        std::chrono::seconds retryAfter{1};
    };

    // `seconds` bounded to 0 ... maximumDelaySeconds.
    static std::int64_t boundedDelay(std::int64_t seconds);

    // `inhibitors` null: nothing is waited for. `sessionBridge` null: nothing is announced.
    // `presence` null: who is at the screen cannot be known, so every action scheduled "only
    // if idle" is declined.
    DelayedPowerDispatcher(std::shared_ptr<FileLogger> logger,
                           std::shared_ptr<const MacPowerExecutor> executor,
                           platform::ServicesLoop& loop,
                           std::shared_ptr<platform::Timekeeper> timekeeper,
                           std::shared_ptr<platform::InhibitorQuery> inhibitors = nullptr,
                           std::shared_ptr<const SessionBridge> sessionBridge = nullptr,
                           std::shared_ptr<const SessionPresence> presence = nullptr);
    ~DelayedPowerDispatcher();

    DelayedPowerDispatcher(const DelayedPowerDispatcher&) = delete;
    DelayedPowerDispatcher& operator=(const DelayedPowerDispatcher&) = delete;

    const std::string& queueLabel() const;

    // Records `action` to run `delaySeconds` from now, once released; `force`: without waiting
    // for inhibitors; `ifIdle`: only when the computer has not been used for that many seconds
    // by then. After `stop` it is refused like a full queue.
    boost::asio::awaitable<std::expected<PendingAction, Full>>
    schedule(PowerAction action, std::int64_t delaySeconds, std::string client, bool force = false,
             std::optional<std::int64_t> ifIdle = std::nullopt);

    // The answer to the request that scheduled action `id` has been sent: it may run once due,
    // and it is announced at the screen. Thread-safe.
    void release(std::uint64_t id);

    // The waiting actions (released or not), in the order they will run.
    boost::asio::awaitable<std::vector<PendingAction>> pending();
    // The first of them, without a turn on the dispatcher's strand (control info asks for it
    // on every poll). Thread-safe.
    std::optional<PendingAction> firstPending() const;

    // Cancels waiting action `id` (none: every waiting action); the actions cancelled, each
    // logged "Cancelled {action} (id N) {by}", e.g. by = "at the request of [IPv4]…".
    boost::asio::awaitable<std::vector<PendingAction>> cancel(std::optional<std::uint64_t> id,
                                                              std::string by);

    // Drops every action that has not started yet; later schedules are refused. Idempotent;
    // call it on the services loop's thread (or while no thread runs the loop).
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv
