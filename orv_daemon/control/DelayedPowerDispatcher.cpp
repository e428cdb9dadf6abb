#include "control/DelayedPowerDispatcher.hpp"

#include "control/MacPowerExecutor.hpp"
#include "control/PowerNotices.hpp"
#include "control/SessionPresence.hpp"
#include "control/WallClock.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include <unistd.h>

namespace orv {

namespace net = boost::asio;
using namespace std::chrono;

namespace {

// "Scheduling shutdown immediately", "Scheduling shutdown in 30s".
std::string schedulingLine(PowerAction action, std::int64_t delaySeconds) {
    const std::string name(action.rawValue());
    if (delaySeconds < 1)
        return "Scheduling " + name + " immediately";
    return "Scheduling " + name + " in " + std::to_string(delaySeconds) + "s";
}

// The lock of logind's that blocks an action; none for the lock screen, which nothing blocks.
std::optional<std::string_view> inhibitorLock(PowerAction action) {
    switch (action) {
    case PowerAction::shutdown:
    case PowerAction::reboot:
        return "shutdown";
    case PowerAction::sleep:
    case PowerAction::hibernate:
        return "sleep";
    case PowerAction::lock:
        break;
    }
    return std::nullopt;
}

// "apt (Upgrading packages), backup (Nightly run)": the holders that block `lock`, but never
// this daemon itself.
std::string blockers(const std::vector<platform::Inhibitor>& inhibitors, std::string_view lock) {
    std::string text;
    for (const auto& inhibitor : inhibitors) {
        if (!inhibitor.blocks(lock) || inhibitor.pid == ::getpid())
            continue;
        if (!text.empty())
            text += ", ";
        text += inhibitor.who + " (" + inhibitor.why + ")";
    }
    return text;
}

} // namespace

struct DelayedPowerDispatcher::State : std::enable_shared_from_this<State> {
    struct Waiting {
        PendingAction shown;
        nanoseconds deadline{};        // boot clock
        nanoseconds sleptAtSchedule{}; // the machine's time asleep when it was scheduled
        std::int64_t delaySeconds = 0;
        bool released = false;
        bool force = false;
        // While an inhibitor holds it back: since when, when to ask again, and who blocked it
        // when it was last logged.
        std::optional<nanoseconds> blockedSince;
        nanoseconds retryAt{};
        std::string blockedBy;

        // When the runner looks at it next.
        nanoseconds wakeAt() const { return std::max(deadline, retryAt); }
    };

    State(std::shared_ptr<FileLogger> logger, std::shared_ptr<const MacPowerExecutor> executor,
          platform::ServicesLoop& loop, std::shared_ptr<platform::Timekeeper> timekeeper,
          std::shared_ptr<platform::InhibitorQuery> inhibitors)
        : logger(std::move(logger)), executor(std::move(executor)), loop(loop),
          timekeeper(std::move(timekeeper)), inhibitors(std::move(inhibitors)),
          strand(loop.makeStrand()), alarm(this->timekeeper->makeAlarm(strand)) {}

    // Strand only: the waiting actions in the order they are due.
    // Strand only, after every change of the list: the first action as readers see it.
    void publishFirst() {
        std::optional<PendingAction> current;
        if (!waiting.empty())
            current = waiting.front().shown;
        std::lock_guard guard(firstLock);
        first = std::move(current);
    }

    void sortWaiting() {
        std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.shown.id < b.shown.id;
        });
    }

    std::vector<Waiting>::iterator findWaiting(std::uint64_t id) {
        return std::find_if(waiting.begin(), waiting.end(),
                            [id](const Waiting& entry) { return entry.shown.id == id; });
    }

    // The released action the runner takes next (the list is in due order, so the first one
    // with the earliest wake-up wins ties); none when none is released.
    std::vector<Waiting>::iterator nextReleased() {
        auto next = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->released && (next == waiting.end() || it->wakeAt() < next->wakeAt()))
                next = it;
        return next;
    }

    // Strand only: the runner looks again (something was added, released or removed).
    void wake() { alarm->cancel(); }

    // One coroutine runs the actions: it sleeps until the next released action is due, asks
    // whether anything blocks it, and then takes it out of the list and runs it to its end, or
    // leaves it for later; then it looks again.
    net::awaitable<void> run() {
        constexpr nanoseconds farFuture = hours(24 * 365 * 200);
        for (;;) {
            if (stopped)
                co_return;
            const auto next = nextReleased();
            const nanoseconds wakeAt = next != waiting.end() ? next->wakeAt() : farFuture;
            auto sleeping = alarm->waitUntil(wakeAt);
            if (!co_await std::move(sleeping))
                continue; // woken: the list changed
            if (stopped)
                co_return;
            // The list may have changed while the alarm fired: take the earliest due action.
            const auto due = nextReleased();
            if (due == waiting.end() || due->wakeAt() > timekeeper->now().boot)
                continue;
            const std::uint64_t id = due->shown.id;
            if (due->shown.ifIdle) {
                const auto verdict =
                    presence ? presence->idleFor(*due->shown.ifIdle)
                             : SessionPresence::Verdict{true, "who is at the screen is unknown"};
                if (verdict.inUse) {
                    decline(due, verdict.reason);
                    continue;
                }
            }
            if (mayBeBlocked(*due)) {
                // The next look is counted from this question, not from its answer.
                const auto askedAt = timekeeper->now().boot;
                auto asking = inhibitors->listInhibitors();
                const auto answer = co_await std::move(asking);
                if (stopped)
                    co_return;
                const auto entry = findWaiting(id);
                if (entry == waiting.end())
                    continue; // cancelled meanwhile
                if (!goesAhead(*entry, answer, askedAt))
                    continue;
            }
            const auto entry = findWaiting(id);
            const Waiting taken = *entry;
            waiting.erase(entry);
            publishFirst();
            if (notices)
                notices->withdraw(id, PowerNotices::Withdrawal::executing);
            auto executing = execute(taken);
            co_await std::move(executing);
        }
    }

    // An action that may run only while nobody uses the computer found somebody: it goes.
    void decline(std::vector<Waiting>::iterator entry, const std::string& why) {
        const PendingAction shown = entry->shown;
        waiting.erase(entry);
        publishFirst();
        logger->log("Declined " + std::string(shown.action.rawValue()) + " (id " +
                    std::to_string(shown.id) + ") when it fell due: in use (" + why + ")");
        if (notices)
            notices->withdraw(shown.id, PowerNotices::Withdrawal::cancelled);
    }

    bool mayBeBlocked(const Waiting& entry) const {
        return inhibitors && !entry.force && inhibitorLock(entry.shown.action);
    }

    // Whether a due action runs now, after what the inhibitors said; if not, it waits for its
    // next look (and the line saying why is logged when the holders changed).
    bool goesAhead(Waiting& entry, const platform::InhibitorQuery::Result& answer,
                   nanoseconds askedAt) {
        const std::string name(entry.shown.action.rawValue());
        if (!answer) {
            logger->log("Could not check inhibitors before " + name + ": " + answer.error() +
                        "; going ahead");
            return true;
        }
        const std::string blockedBy = blockers(*answer, *inhibitorLock(entry.shown.action));
        if (blockedBy.empty())
            return true;
        if (!entry.blockedSince)
            entry.blockedSince = askedAt;
        if (askedAt - *entry.blockedSince >= longestInhibitorWait) {
            logger->log("Carrying out " + name + " after waiting " +
                        platform::spokenDuration(duration_cast<seconds>(longestInhibitorWait)) +
                        ": still blocked by " + blockedBy);
            return true;
        }
        if (blockedBy != entry.blockedBy)
            logger->log("Delaying " + name + ": blocked by " + blockedBy);
        entry.blockedBy = blockedBy;
        entry.retryAt = askedAt + inhibitorRetry;
        return false;
    }

    net::awaitable<void> execute(const Waiting& taken) {
        const auto now = timekeeper->now();
        const std::string name(taken.shown.action.rawValue());
        const auto late = duration_cast<seconds>(now.boot - taken.deadline);
        // The two clocks are read one after the other, so their difference wobbles by a little
        // even while the machine is awake: only a whole second counts as time asleep. (An
        // action late because an inhibitor held it back was not late while asleep.)
        if (late >= seconds(1) && now.slept() - taken.sleptAtSchedule >= seconds(1))
            logger->log("Executing " + name + " (due " + platform::spokenDuration(late) +
                        " ago, while asleep)");
        else
            logger->log("Executing " + name);
        auto running = executor->execute(taken.shown.action);
        co_await std::move(running);
    }

    // Strand only: takes the waiting actions `id` (none: all) out of the list and logs each
    // "Cancelled {action} (id N) {by}".
    std::vector<PendingAction> cancel(std::optional<std::uint64_t> id, const std::string& by,
                                      bool withdrawNotices) {
        std::vector<PendingAction> cancelled;
        std::erase_if(waiting, [&](const Waiting& entry) {
            if (id && entry.shown.id != *id)
                return false;
            cancelled.push_back(entry.shown);
            return true;
        });
        publishFirst();
        for (const auto& entry : cancelled) {
            logger->log("Cancelled " + std::string(entry.action.rawValue()) + " (id " +
                        std::to_string(entry.id) + ") " + by);
            if (notices && withdrawNotices)
                notices->withdraw(entry.id, PowerNotices::Withdrawal::cancelled);
        }
        if (!cancelled.empty())
            wake();
        return cancelled;
    }

    // The person at the screen chose Cancel on the action's notice.
    void cancelledAtScreen(std::uint64_t id, PowerAction action) {
        if (cancel(id, "from the desktop", false).empty())
            logger->log("Could not cancel " + std::string(action.rawValue()) + " (id " +
                        std::to_string(id) + ") from the desktop: it has started already");
    }

    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<const MacPowerExecutor> executor;
    platform::ServicesLoop& loop;
    std::shared_ptr<platform::Timekeeper> timekeeper;
    std::shared_ptr<platform::InhibitorQuery> inhibitors;
    const std::string label = std::string(LaunchdIdentifiers::daemonLabel) + ".power-dispatch";
    platform::ServicesLoop::Strand strand;
    std::unique_ptr<platform::Alarm> alarm;
    std::shared_ptr<PowerNotices> notices;           // none: nothing is announced
    std::shared_ptr<const SessionPresence> presence; // none: "only if idle" is always declined
    // Strand only:
    std::vector<Waiting> waiting; // in the order they are due
    std::uint64_t lastID = 0;
    bool stopped = false;
    bool running = false;
    // Written on the strand, read anywhere.
    mutable std::mutex firstLock;
    std::optional<PendingAction> first;
};

PendingPowerAction DelayedPowerDispatcher::PendingAction::toWire() const {
    return PendingPowerAction(static_cast<std::int64_t>(id), std::string(action.rawValue()),
                              WallClock::isoDateTime(dueAt), WallClock::isoDateTime(requestedAt),
                              client, ifIdle);
}

std::int64_t DelayedPowerDispatcher::boundedDelay(std::int64_t seconds) {
    return std::clamp<std::int64_t>(seconds, 0, maximumDelaySeconds);
}

DelayedPowerDispatcher::DelayedPowerDispatcher(std::shared_ptr<FileLogger> logger,
                                               std::shared_ptr<const MacPowerExecutor> executor,
                                               platform::ServicesLoop& loop,
                                               std::shared_ptr<platform::Timekeeper> timekeeper,
                                               std::shared_ptr<platform::InhibitorQuery> inhibitors,
                                               std::shared_ptr<const SessionBridge> sessionBridge,
                                               std::shared_ptr<const SessionPresence> presence)
    : state_(std::make_shared<State>(logger, std::move(executor), loop, timekeeper,
                                     std::move(inhibitors))) {
    state_->presence = std::move(presence);
    if (sessionBridge) {
        state_->notices = std::make_shared<PowerNotices>(
            std::move(logger), std::move(sessionBridge), std::move(timekeeper), state_->strand,
            [weak = std::weak_ptr(state_)](std::uint64_t id, PowerAction action) {
                if (auto state = weak.lock())
                    state->cancelledAtScreen(id, action);
            });
    }
}

DelayedPowerDispatcher::~DelayedPowerDispatcher() {
    stop();
}

const std::string& DelayedPowerDispatcher::queueLabel() const {
    return state_->label;
}

net::awaitable<std::expected<DelayedPowerDispatcher::PendingAction, DelayedPowerDispatcher::Full>>
DelayedPowerDispatcher::schedule(PowerAction action, std::int64_t delaySeconds, std::string client,
                                 bool force, std::optional<std::int64_t> ifIdle) {
    return net::co_spawn(
        state_->strand,
        [state = state_, action, delaySeconds, client = std::move(client), force,
         ifIdle]() -> net::awaitable<std::expected<PendingAction, Full>> {
            if (state->stopped)
                co_return std::unexpected(Full{});
            if (state->waiting.size() >= maximumWaiting) {
                const auto earliest =
                    state->waiting.front().deadline - state->timekeeper->now().boot;
                co_return std::unexpected(Full{std::max(seconds(1), ceil<seconds>(earliest))});
            }
            state->logger->log(schedulingLine(action, delaySeconds));
            const auto delay = seconds(boundedDelay(delaySeconds));
            const auto now = state->timekeeper->now();
            const auto wallNow = floor<seconds>(now.wall);
            State::Waiting entry{
                .shown = PendingAction{.id = ++state->lastID,
                                       .action = action,
                                       .dueAt = WallClock::later(wallNow, delay.count()),
                                       .requestedAt = wallNow,
                                       .client = client,
                                       .ifIdle = ifIdle},
                .deadline = now.boot + delay,
                .sleptAtSchedule = now.slept(),
                .delaySeconds = delay.count(),
                .released = false,
                .force = force,
                .blockedSince = std::nullopt,
                .retryAt = {},
                .blockedBy = {},
            };
            state->waiting.push_back(entry);
            state->sortWaiting();
            state->publishFirst();
            if (!state->running) {
                state->running = true;
                net::co_spawn(
                    state->strand, [state] { return state->run(); }, platform::reportingFailures);
            }
            co_return entry.shown;
        },
        net::use_awaitable);
}

void DelayedPowerDispatcher::release(std::uint64_t id) {
    net::post(state_->strand, [weak = std::weak_ptr(state_), id] {
        auto state = weak.lock();
        if (!state)
            return;
        const auto entry = state->findWaiting(id);
        if (entry == state->waiting.end() || entry->released)
            return;
        entry->released = true;
        const PowerNotices::Announcement announcement{.actionId = id,
                                                      .action = entry->shown.action,
                                                      .client = entry->shown.client,
                                                      .delaySeconds = entry->delaySeconds,
                                                      .deadline = entry->deadline};
        state->wake();
        if (state->notices)
            state->notices->announce(announcement);
    });
}

net::awaitable<std::vector<DelayedPowerDispatcher::PendingAction>>
DelayedPowerDispatcher::pending() {
    return net::co_spawn(
        state_->strand,
        [state = state_]() -> net::awaitable<std::vector<PendingAction>> {
            std::vector<PendingAction> result;
            for (const auto& entry : state->waiting)
                result.push_back(entry.shown);
            co_return result;
        },
        net::use_awaitable);
}

std::optional<DelayedPowerDispatcher::PendingAction> DelayedPowerDispatcher::firstPending() const {
    std::lock_guard guard(state_->firstLock);
    return state_->first;
}

net::awaitable<std::vector<DelayedPowerDispatcher::PendingAction>>
DelayedPowerDispatcher::cancel(std::optional<std::uint64_t> id, std::string by) {
    return net::co_spawn(
        state_->strand,
        [state = state_, id, by = std::move(by)]() -> net::awaitable<std::vector<PendingAction>> {
            co_return state->cancel(id, by, true);
        },
        net::use_awaitable);
}

void DelayedPowerDispatcher::stop() {
    state_->loop.runAndWait([state = state_] {
        if (state->stopped)
            return;
        state->stopped = true;
        state->waiting.clear();
        state->publishFirst();
        if (state->notices)
            state->notices->stop();
        state->wake();
    });
}

} // namespace orv
