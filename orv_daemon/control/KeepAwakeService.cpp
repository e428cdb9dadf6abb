#include "control/KeepAwakeService.hpp"

#include "control/SessionBridge.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orv {

namespace {

class KeepAwakeServiceErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "KeepAwakeServiceError"; }
    std::string message(int value) const override {
        switch (static_cast<KeepAwakeServiceError>(value)) {
        case KeepAwakeServiceError::helperLaunchFailed:
            return "the keep-awake helper could not be started";
        }
        return "unknown keep-awake service error";
    }
};

using SteadyClock = platform::SerialQueue::Clock;
using platform::WorkItem;

// Timers wait at most about a hundred years: the monotonic clock counts nanoseconds in 64
// bits, so a duration near the top of the request's range would overflow it.
constexpr std::int64_t longestTimerSeconds = 36525LL * 24 * 60 * 60;

std::chrono::sys_seconds expiryAfter(std::chrono::sys_seconds now, std::int64_t seconds) {
    const auto latest = KeepAwakeService::latestExpiry;
    if (now >= latest || seconds >= (latest - now).count())
        return latest;
    return now + std::chrono::seconds(seconds);
}

} // namespace

const std::error_category& keepAwakeServiceErrorCategory() noexcept {
    static const KeepAwakeServiceErrorCategory category;
    return category;
}

std::error_code make_error_code(KeepAwakeServiceError error) noexcept {
    return {static_cast<int>(error), keepAwakeServiceErrorCategory()};
}

std::string KeepAwakeService::isoDateTime(std::chrono::sys_seconds time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

struct KeepAwakeService::State : std::enable_shared_from_this<State> {
    using Result = std::expected<void, std::error_code>;
    // One serialised operation; it calls `finish` (on the queue) once it is over.
    using Operation = std::function<void(std::function<void()> finish)>;

    State(std::shared_ptr<FileLogger> logger, std::shared_ptr<const SessionBridge> sessionBridge,
          bool dryRun, platform::ServicesLoop& loop, platform::ProcessLauncher& launcher,
          std::shared_ptr<const platform::ProcessControl> processes)
        : logger(std::move(logger)), sessionBridge(std::move(sessionBridge)), dryRun(dryRun),
          loop(loop), launcher(launcher), processes(std::move(processes)),
          queue(std::string(LaunchdIdentifiers::daemonLabel) + ".keep-awake", loop) {}

    // --- any thread -----------------------------------------------------------------------

    // Runs `operation` in its turn and waits until it is over.
    Result perform(std::function<void(std::function<void(Result)>)> operation) {
        if (loop.isCurrent())
            throw std::logic_error("keep-awake operations must not wait on the services loop");
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        submit([operation = std::move(operation), promise](std::function<void()> finish) {
            operation([promise, finish = std::move(finish)](Result result) {
                promise->set_value(result);
                finish();
            });
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            // The queue went away with the operation (the daemon's services are going).
            return std::unexpected(make_error_code(KeepAwakeServiceError::helperLaunchFailed));
        }
    }

    void submit(Operation operation) {
        queue.async([weak = weak_from_this(), operation = std::move(operation)]() mutable {
            if (auto self = weak.lock()) {
                self->operations.push_back(std::move(operation));
                self->runNext();
            }
        });
    }

    // --- on the queue ---------------------------------------------------------------------

    void runNext() {
        if (busy || operations.empty())
            return;
        busy = true;
        auto operation = std::move(operations.front());
        operations.pop_front();
        operation([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->queue.async([weak] {
                    if (auto state = weak.lock()) {
                        state->busy = false;
                        state->runNext();
                    }
                });
        });
    }

    // The state goes off, its timer and the watch on its helper with it; returns the helper that
    // was recorded.
    std::optional<pid_t> clearState() {
        std::optional<pid_t> pid;
        {
            std::lock_guard guard(lock);
            pid = helperPID;
            active = false;
            expiresAt.reset();
            helperPID.reset();
        }
        current = 0;
        cancelExpiry();
        helperWatch.reset();
        return pid;
    }

    // The disable of the contract. `signalHelper` false: the helper has ended already.
    void switchOff(bool signalHelper = true) {
        const auto pid = clearState();
        if (pid) {
            if (signalHelper)
                processes->sendSignal(*pid, SIGTERM);
            logger->log("Keep-awake disabled (pid " + std::to_string(*pid) + ")");
        } else if (dryRun) {
            logger->log("[dry-run] keep-awake disabled");
        }
    }

    void cancelExpiry() {
        if (expiryTimer) {
            expiryTimer->cancel();
            expiryTimer.reset();
        }
        expiryDeadline.reset();
    }

    // Arms the timer of switch-on `attempt` for `deadline` (none: no timer).
    void scheduleExpiry(std::optional<SteadyClock::time_point> deadline, std::uint64_t attempt) {
        cancelExpiry();
        if (!deadline)
            return;
        expiryDeadline = deadline;
        const auto delay = std::max(*deadline - SteadyClock::now(), SteadyClock::duration::zero());
        expiryTimer = std::make_shared<WorkItem>([weak = weak_from_this(), attempt] {
            if (auto self = weak.lock())
                self->submit([weak, attempt](std::function<void()> finish) {
                    if (auto state = weak.lock(); state && state->current == attempt)
                        state->switchOff();
                    finish();
                });
        });
        queue.asyncAfter(delay, expiryTimer);
    }

    // Switch-on `attempt`: the state clients see, the timer, the log line.
    void switchOn(std::uint64_t attempt, std::optional<pid_t> pid,
                  std::optional<std::chrono::sys_seconds> expiry,
                  std::optional<SteadyClock::time_point> deadline) {
        {
            std::lock_guard guard(lock);
            active = true;
            expiresAt = expiry;
            helperPID = pid;
        }
        current = attempt;
        scheduleExpiry(deadline, attempt);
        if (pid)
            logger->log("Keep-awake enabled (pid " + std::to_string(*pid) + ")");
        else
            logger->log("[dry-run] keep-awake enabled");
    }

    void enable(std::int64_t seconds, bool indefinite, std::function<void(Result)> done) {
        if (stopped) {
            logger->log("Keep-awake not started: the daemon is stopping");
            return done(
                std::unexpected(make_error_code(KeepAwakeServiceError::helperLaunchFailed)));
        }
        switchOff();
        if (!indefinite && seconds == 0)
            return done({});

        Pending next;
        next.attempt = ++attempts;
        if (!indefinite) {
            const auto now =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            next.expiresAt = expiryAfter(now, seconds);
            next.deadline =
                SteadyClock::now() +
                std::chrono::seconds(std::min<std::int64_t>(seconds, longestTimerSeconds));
        }
        if (dryRun) {
            switchOn(next.attempt, std::nullopt, next.expiresAt, next.deadline);
            return done({});
        }

        std::vector<std::string> arguments{"keepawake", "start"};
        if (!indefinite)
            arguments.push_back(std::to_string(seconds));
        next.done = std::move(done);
        pending = std::move(next);
        sessionBridge->launchDetachedHelper(
            arguments,
            [weak = weak_from_this(), attempt = pending.attempt](std::optional<pid_t> pid) {
                if (auto self = weak.lock())
                    self->queue.async([weak, attempt, pid] {
                        if (auto state = weak.lock())
                            state->launched(attempt, pid);
                    });
            });
    }

    void launched(std::uint64_t attempt, std::optional<pid_t> pid) {
        if (pending.attempt != attempt)
            return;
        if (!pid) {
            logger->log("Failed to start keep-awake helper");
            return finishPending(false);
        }
        pending.pid = pid;
        pending.started = SteadyClock::now();
        auto watch = launcher.watchExit(*pid, [weak = weak_from_this(), attempt, pid = *pid] {
            if (auto self = weak.lock())
                self->queue.async([weak, attempt, pid] {
                    if (auto state = weak.lock())
                        state->helperEnded(attempt, pid);
                });
        });
        if (watch) {
            pending.watch = std::move(*watch);
        } else if (watch.error() == std::errc::no_such_process) {
            return endedAtStart();
        }
        checkReadiness(attempt);
    }

    void checkReadiness(std::uint64_t attempt) {
        if (pending.attempt != attempt || !pending.pid)
            return;
        const auto holds = processes->catchesSignal(*pending.pid, SIGTERM);
        if (!holds || *holds || SteadyClock::now() - pending.started >= readinessLimit)
            return finishPending(true);
        pending.poll = std::make_shared<WorkItem>([weak = weak_from_this(), attempt] {
            if (auto state = weak.lock())
                state->checkReadiness(attempt);
        });
        queue.asyncAfter(readinessPollInterval, pending.poll);
    }

    void helperEnded(std::uint64_t attempt, pid_t pid) {
        if (pending.attempt == attempt && pending.pid == pid)
            return endedAtStart();
        if (current != attempt)
            return; // switched off meanwhile: the end was asked for
        const bool timeIsUp = expiryDeadline && SteadyClock::now() >= *expiryDeadline;
        if (timeIsUp) {
            // The helper's own timer ran out just before the daemon's: the planned end.
            return switchOff(false);
        }
        clearState();
        logger->log("Keep-awake helper ended by itself (pid " + std::to_string(pid) + ")");
    }

    void endedAtStart() {
        logger->log("Keep-awake helper ended right after start (pid " +
                    std::to_string(pending.pid.value_or(0)) + ")");
        finishPending(false);
    }

    // Ends the enable that waits for its helper: switched on, or failed (keep-awake off).
    void finishPending(bool holding) {
        Pending finished = std::exchange(pending, Pending{});
        if (finished.poll)
            finished.poll->cancel();
        if (!holding) {
            return finished.done(
                std::unexpected(make_error_code(KeepAwakeServiceError::helperLaunchFailed)));
        }
        helperWatch = std::move(finished.watch);
        switchOn(finished.attempt, finished.pid, finished.expiresAt, finished.deadline);
        finished.done({});
    }

    // Immutable.
    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<const SessionBridge> sessionBridge;
    const bool dryRun;
    platform::ServicesLoop& loop;
    platform::ProcessLauncher& launcher;
    std::shared_ptr<const platform::ProcessControl> processes;
    platform::SerialQueue queue;

    // What clients see, guarded by `lock` (held for nothing else).
    mutable std::mutex lock;
    bool active = false;
    std::optional<std::chrono::sys_seconds> expiresAt;
    std::optional<pid_t> helperPID;

    // Queue only.
    struct Pending {
        std::uint64_t attempt = 0; // 0: no enable waits for its helper
        std::optional<std::chrono::sys_seconds> expiresAt;
        std::optional<SteadyClock::time_point> deadline;
        std::optional<pid_t> pid;
        SteadyClock::time_point started{};
        std::unique_ptr<platform::ProcessWatch> watch;
        std::shared_ptr<WorkItem> poll;
        std::function<void(Result)> done;
    };
    std::deque<Operation> operations;
    bool busy = false;
    bool stopped = false;
    std::uint64_t attempts = 0;
    std::uint64_t current = 0; // the switch-on in force; 0 while off
    Pending pending;
    std::shared_ptr<WorkItem> expiryTimer;
    std::optional<SteadyClock::time_point> expiryDeadline;
    std::unique_ptr<platform::ProcessWatch> helperWatch;
};

KeepAwakeService::KeepAwakeService(std::shared_ptr<FileLogger> logger,
                                   std::shared_ptr<const SessionBridge> sessionBridge, bool dryRun,
                                   platform::ServicesLoop& loop,
                                   platform::ProcessLauncher& launcher,
                                   std::shared_ptr<const platform::ProcessControl> processes)
    : state_(std::make_shared<State>(std::move(logger), std::move(sessionBridge), dryRun, loop,
                                     launcher, std::move(processes))) {}

KeepAwakeService::~KeepAwakeService() = default;

bool KeepAwakeService::isDryRun() const {
    return state_->dryRun;
}

const std::string& KeepAwakeService::queueLabel() const {
    return state_->queue.label();
}

std::expected<void, std::error_code> KeepAwakeService::enable(std::int64_t seconds,
                                                              bool indefinite) {
    if (!indefinite && seconds < 0)
        return std::unexpected(make_error_code(KeepAwakeDurationError::invalidDuration));
    return state_->perform([weak = std::weak_ptr(state_), seconds,
                            indefinite](std::function<void(State::Result)> done) {
        if (auto state = weak.lock())
            state->enable(seconds, indefinite, std::move(done));
    });
}

void KeepAwakeService::disable() {
    state_->perform([weak = std::weak_ptr(state_)](std::function<void(State::Result)> done) {
        if (auto state = weak.lock())
            state->switchOff();
        done({});
    });
}

void KeepAwakeService::stop() {
    state_->perform([weak = std::weak_ptr(state_)](std::function<void(State::Result)> done) {
        if (auto state = weak.lock(); state && !state->stopped) {
            state->stopped = true;
            state->switchOff();
        }
        done({});
    });
}

KeepAwakeInfo KeepAwakeService::keepAwakeInfo() const {
    bool active = false;
    std::optional<std::chrono::sys_seconds> expiresAt;
    {
        std::lock_guard guard(state_->lock);
        active = state_->active;
        expiresAt = state_->expiresAt;
    }
    if (!active)
        return KeepAwakeInfo(false);
    return KeepAwakeInfo(true, expiresAt ? std::optional(isoDateTime(*expiresAt)) : std::nullopt);
}

} // namespace orv
