#include "control/KeepAwakeService.hpp"

#include "control/SessionBridge.hpp"
#include "control/WallClock.hpp"
#include "platform/AsyncLock.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/ErrorCategory.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orv {

namespace net = boost::asio;
using namespace std::chrono;

namespace {

struct KeepAwakeServiceErrorTable {
    using Enum = KeepAwakeServiceError;
    static constexpr const char* name = "KeepAwakeServiceError";
    static constexpr const char* unknown = "unknown keep-awake service error";
    static constexpr ErrorMessage<KeepAwakeServiceError> messages[] = {
        {KeepAwakeServiceError::helperLaunchFailed, "the keep-awake helper could not be started"},
    };
};

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

// Alarms wait at most about a hundred years: the clocks count nanoseconds in 64 bits.
constexpr std::int64_t longestWaitSeconds = 36525LL * 24 * 60 * 60;

std::unexpected<std::error_code> launchFailed() {
    return std::unexpected(make_error_code(KeepAwakeServiceError::helperLaunchFailed));
}

// What a new helper said about its inhibitors.
enum class Readiness { holding, failed, silent, abandoned };

} // namespace

const std::error_category& keepAwakeServiceErrorCategory() noexcept {
    return errorCategory<KeepAwakeServiceErrorTable>();
}

std::error_code make_error_code(KeepAwakeServiceError error) noexcept {
    return tableErrorCode<KeepAwakeServiceErrorTable>(error);
}

std::string KeepAwakeService::isoDateTime(sys_seconds time) {
    return WallClock::isoDateTime(time);
}

namespace {

// An enable that waits for its helper.
struct Starting {
    std::uint64_t attempt = 0;
    std::optional<pid_t> pid;
    std::unique_ptr<platform::ProcessWatch> watch;
    std::shared_ptr<net::posix::stream_descriptor> ready; // read end of the readiness pipe
    bool abandoned = false;                               // a disable (or the stop) came first
};

} // namespace

struct KeepAwakeService::State : std::enable_shared_from_this<State> {
    using Result = std::expected<void, std::error_code>;

    State(std::shared_ptr<FileLogger> logger, std::shared_ptr<const SessionBridge> sessionBridge,
          bool dryRun, platform::ServicesLoop& loop, platform::ProcessLauncher& launcher,
          std::shared_ptr<platform::Timekeeper> timekeeper)
        : logger(std::move(logger)), sessionBridge(std::move(sessionBridge)), dryRun(dryRun),
          loop(loop), launcher(launcher), timekeeper(std::move(timekeeper)),
          strand(loop.makeStrand()), turns(strand) {}

    // --- on the strand ----------------------------------------------------------------------

    net::awaitable<Result> enable(std::int64_t count, bool indefinite) {
        if (!indefinite && count < 0) // before anything changes
            co_return std::unexpected(make_error_code(KeepAwakeDurationError::invalidDuration));
        auto turn = co_await turns.acquire();
        if (stopped) {
            logger->log("Keep-awake not started: the daemon is stopping");
            co_return launchFailed();
        }
        switchOff();
        if (!indefinite && count == 0)
            co_return Result{};

        const auto attempt = ++attempts;
        std::optional<sys_seconds> expiresAt;
        std::optional<nanoseconds> deadline;
        if (!indefinite) {
            const auto now = timekeeper->now();
            expiresAt = WallClock::later(floor<seconds>(now.wall), count);
            deadline = now.boot + seconds(std::min(count, longestWaitSeconds));
        }
        if (dryRun) {
            switchOn(attempt, std::nullopt, nullptr, expiresAt, deadline);
            co_return Result{};
        }

        std::array<int, 2> pipe{-1, -1};
        if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
            logger->log("Failed to start keep-awake helper");
            co_return launchFailed();
        }
        starting.emplace();
        starting->attempt = attempt;
        starting->ready = std::make_shared<net::posix::stream_descriptor>(strand, pipe[0]);
        std::vector<std::string> arguments{std::string(HelperVerbs::keepAwake),
                                           std::string(HelperVerbs::keepAwakeStart)};
        if (!indefinite)
            arguments.push_back(std::to_string(count));
        std::vector<int> passed{pipe[1]};
        std::vector<std::string> environment{std::string(HelperEnvironment::readyDescriptor) +
                                             "=3"};
        auto launching = sessionBridge->launchDetachedHelper(
            std::move(arguments), std::move(passed), std::move(environment));
        const auto pid = co_await std::move(launching);
        ::close(pipe[1]); // the helper holds the only write end now: its end is the pipe's EOF
        Starting current = std::move(*starting);
        starting.reset();

        if (!pid) {
            logger->log("Failed to start keep-awake helper");
            if (current.abandoned)
                co_return Result{};
            co_return launchFailed();
        }
        auto watch = launcher.watchExit(*pid, [weak = weak_from_this(), attempt, pid = *pid] {
            if (auto self = weak.lock())
                net::post(self->strand, [weak, attempt, pid] {
                    if (auto state = weak.lock())
                        state->helperEnded(attempt, pid);
                });
        });
        if (!watch) {
            if (current.abandoned)
                co_return Result{}; // gone already, as it should be
            logger->log("Keep-awake helper ended right after start (pid " + std::to_string(*pid) +
                        ")");
            co_return launchFailed();
        }
        if (current.abandoned) {
            (*watch)->sendSignal(SIGTERM);
            logger->log("Keep-awake cancelled while starting (pid " + std::to_string(*pid) + ")");
            co_return Result{};
        }

        current.pid = pid;
        current.watch = std::move(*watch);
        auto ready = current.ready;
        starting = std::move(current);
        const auto said = co_await readiness(*ready);
        current = std::move(*starting);
        starting.reset();
        switch (said) {
        case Readiness::abandoned:
            co_return Result{}; // the disable signalled it and logged
        case Readiness::failed:
            current.watch->sendSignal(SIGTERM);
            logger->log("Keep-awake helper ended right after start (pid " + std::to_string(*pid) +
                        ")");
            co_return launchFailed();
        case Readiness::holding:
        case Readiness::silent:
            break;
        }
        switchOn(attempt, pid, std::move(current.watch), expiresAt, deadline);
        co_return Result{};
    }

    // Waits for the helper's byte on the readiness pipe, its end of file, or the limit.
    net::awaitable<Readiness> readiness(net::posix::stream_descriptor& ready) {
        using namespace net::experimental::awaitable_operators;
        char byte = 0;
        net::steady_timer limit(strand, readinessLimit);
        auto reading = ready.async_read_some(net::buffer(&byte, 1), noThrow);
        auto waiting = limit.async_wait(noThrow);
        auto either = std::move(reading) || std::move(waiting);
        auto outcome = co_await std::move(either);
        if (starting && starting->abandoned)
            co_return Readiness::abandoned;
        if (outcome.index() == 1)
            co_return Readiness::silent;
        const auto [ec, count] = std::get<0>(outcome);
        if (!ec && count == 1 && byte == helperReadyByte)
            co_return Readiness::holding;
        co_return Readiness::failed;
    }

    // A disable while an enable waits for its helper: that helper goes at once.
    void abandonStarting() {
        if (!starting || starting->abandoned)
            return;
        starting->abandoned = true;
        if (starting->pid && starting->watch) {
            starting->watch->sendSignal(SIGTERM);
            logger->log("Keep-awake cancelled while starting (pid " +
                        std::to_string(*starting->pid) + ")");
        }
        boost::system::error_code ignored;
        starting->ready->cancel(ignored);
    }

    // The state goes off, its alarm and the watch on its helper with it; returns the helper
    // that was recorded and its watch.
    std::pair<std::optional<pid_t>, std::unique_ptr<platform::ProcessWatch>> clearState() {
        std::optional<pid_t> pid;
        {
            std::lock_guard guard(lock);
            pid = helperPID;
            active = false;
            expiresAt.reset();
            deadline.reset();
            helperPID.reset();
        }
        current = 0;
        if (expiryAlarm) {
            expiryAlarm->cancel();
            expiryAlarm.reset();
        }
        return {pid, std::move(helperWatch)};
    }

    // The disable of the contract. `signalHelper` false: the helper has ended already.
    void switchOff(bool signalHelper = true) {
        auto [pid, watch] = clearState();
        if (pid) {
            if (signalHelper && watch)
                watch->sendSignal(SIGTERM);
            logger->log("Keep-awake disabled (pid " + std::to_string(*pid) + ")");
        } else if (dryRun) {
            logger->log("[dry-run] keep-awake disabled");
        }
    }

    // Switch-on `attempt`: the state clients see, the alarm, the log line.
    void switchOn(std::uint64_t attempt, std::optional<pid_t> pid,
                  std::unique_ptr<platform::ProcessWatch> watch, std::optional<sys_seconds> expiry,
                  std::optional<nanoseconds> due) {
        {
            std::lock_guard guard(lock);
            active = true;
            expiresAt = expiry;
            deadline = due;
            helperPID = pid;
        }
        current = attempt;
        helperWatch = std::move(watch);
        if (due) {
            expiryAlarm = std::shared_ptr<platform::Alarm>(timekeeper->makeAlarm(strand));
            net::co_spawn(
                strand,
                [self = shared_from_this(), alarm = expiryAlarm, attempt,
                 due = *due]() -> net::awaitable<void> {
                    if (co_await alarm->waitUntil(due) && self->current == attempt)
                        self->switchOff();
                },
                platform::reportingFailures);
        }
        if (pid)
            logger->log("Keep-awake enabled (pid " + std::to_string(*pid) + ")");
        else
            logger->log("[dry-run] keep-awake enabled");
    }

    void helperEnded(std::uint64_t attempt, pid_t pid) {
        if (current != attempt)
            return; // switched off meanwhile, or still starting (its pipe tells that)
        bool timeIsUp = false;
        {
            std::lock_guard guard(lock);
            timeIsUp = deadline && timekeeper->now().boot >= *deadline;
        }
        if (timeIsUp) {
            // The helper's own timer ran out just before the daemon's: the planned end.
            return switchOff(false);
        }
        clearState();
        logger->log("Keep-awake helper ended by itself (pid " + std::to_string(pid) + ")");
    }

    // Immutable.
    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<const SessionBridge> sessionBridge;
    const bool dryRun;
    platform::ServicesLoop& loop;
    platform::ProcessLauncher& launcher;
    std::shared_ptr<platform::Timekeeper> timekeeper;
    const std::string label = std::string(LaunchdIdentifiers::daemonLabel) + ".keep-awake";
    platform::ServicesLoop::Strand strand;

    // What clients see, guarded by `lock` (held for nothing else).
    mutable std::mutex lock;
    bool active = false;
    std::optional<sys_seconds> expiresAt;
    std::optional<nanoseconds> deadline; // boot clock
    std::optional<pid_t> helperPID;

    // Strand only.
    platform::AsyncLock turns;
    std::optional<Starting> starting;
    bool stopped = false;
    std::uint64_t attempts = 0;
    std::uint64_t current = 0; // the switch-on in force; 0 while off
    std::shared_ptr<platform::Alarm> expiryAlarm;
    std::unique_ptr<platform::ProcessWatch> helperWatch;
};

KeepAwakeService::KeepAwakeService(std::shared_ptr<FileLogger> logger,
                                   std::shared_ptr<const SessionBridge> sessionBridge, bool dryRun,
                                   platform::ServicesLoop& loop,
                                   platform::ProcessLauncher& launcher,
                                   std::shared_ptr<platform::Timekeeper> timekeeper)
    : state_(std::make_shared<State>(std::move(logger), std::move(sessionBridge), dryRun, loop,
                                     launcher, std::move(timekeeper))) {}

KeepAwakeService::~KeepAwakeService() = default;

bool KeepAwakeService::isDryRun() const {
    return state_->dryRun;
}

const std::string& KeepAwakeService::queueLabel() const {
    return state_->label;
}

net::awaitable<std::expected<void, std::error_code>> KeepAwakeService::enable(std::int64_t seconds,
                                                                              bool indefinite) {
    return net::co_spawn(
        state_->strand,
        [state = state_, seconds, indefinite] { return state->enable(seconds, indefinite); },
        net::use_awaitable);
}

net::awaitable<void> KeepAwakeService::disable() {
    return net::co_spawn(
        state_->strand,
        [state = state_]() -> net::awaitable<void> {
            state->abandonStarting();
            state->switchOff();
            co_return;
        },
        net::use_awaitable);
}

void KeepAwakeService::stop() {
    state_->loop.runAndWait([state = state_] {
        if (state->stopped)
            return;
        state->stopped = true;
        state->abandonStarting();
        state->switchOff();
    });
}

KeepAwakeInfo KeepAwakeService::keepAwakeInfo() const {
    bool active = false;
    std::optional<sys_seconds> expiresAt;
    std::optional<nanoseconds> deadline;
    {
        std::lock_guard guard(state_->lock);
        active = state_->active;
        expiresAt = state_->expiresAt;
        deadline = state_->deadline;
    }
    // Past its time (the machine has just resumed, say) it is off, whether or not the alarm
    // has been handled yet.
    if (active && deadline && state_->timekeeper->now().boot >= *deadline)
        active = false;
    if (!active)
        return KeepAwakeInfo(false);
    return KeepAwakeInfo(true, expiresAt ? std::optional(isoDateTime(*expiresAt)) : std::nullopt);
}

} // namespace orv
