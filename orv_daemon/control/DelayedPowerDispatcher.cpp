#include "control/DelayedPowerDispatcher.hpp"

#include "control/MacPowerExecutor.hpp"
#include "control/WallClock.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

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

} // namespace

struct DelayedPowerDispatcher::State : std::enable_shared_from_this<State> {
    struct Waiting {
        PendingAction shown;
        nanoseconds deadline{};       // boot clock
        nanoseconds sleptAtSchedule{}; // the machine's time asleep when it was scheduled
        bool released = false;
    };

    State(std::shared_ptr<FileLogger> logger, std::shared_ptr<const MacPowerExecutor> executor,
          platform::ServicesLoop& loop, std::shared_ptr<platform::Timekeeper> timekeeper)
        : logger(std::move(logger)), executor(std::move(executor)), loop(loop),
          timekeeper(std::move(timekeeper)), strand(loop.makeStrand()),
          alarm(this->timekeeper->makeAlarm(strand)) {}

    // Strand only: the waiting actions in the order they run.
    void sortWaiting() {
        std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.shown.id < b.shown.id;
        });
    }

    // Strand only: the runner looks again (something was added, released or removed).
    void wake() { alarm->cancel(); }

    // One coroutine runs the actions: it sleeps until the earliest released action is due,
    // takes it out of the list, runs it to its end, and looks again.
    net::awaitable<void> run() {
        constexpr nanoseconds farFuture = hours(24 * 365 * 200);
        for (;;) {
            if (stopped)
                co_return;
            const auto next = std::find_if(waiting.begin(), waiting.end(),
                                           [](const Waiting& entry) { return entry.released; });
            const bool haveNext = next != waiting.end();
            if (!co_await alarm->waitUntil(haveNext ? next->deadline : farFuture))
                continue; // woken: the list changed
            if (stopped || !haveNext)
                continue;
            // The list may have changed while the alarm fired: take the earliest due action.
            const auto due = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& entry) {
                return entry.released && entry.deadline <= timekeeper->now().boot;
            });
            if (due == waiting.end())
                continue;
            const Waiting taken = *due;
            waiting.erase(due);
            co_await execute(taken);
        }
    }

    net::awaitable<void> execute(const Waiting& taken) {
        const auto now = timekeeper->now();
        const std::string name(taken.shown.action.rawValue());
        const auto late = duration_cast<seconds>(now.boot - taken.deadline);
        if (late >= seconds(1) && now.slept() > taken.sleptAtSchedule)
            logger->log("Executing " + name + " (due " + platform::spokenDuration(late) +
                        " ago, while asleep)");
        else
            logger->log("Executing " + name);
        auto running = executor->execute(taken.shown.action);
        co_await std::move(running);
    }

    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<const MacPowerExecutor> executor;
    platform::ServicesLoop& loop;
    std::shared_ptr<platform::Timekeeper> timekeeper;
    const std::string label = std::string(LaunchdIdentifiers::daemonLabel) + ".power-dispatch";
    platform::ServicesLoop::Strand strand;
    std::unique_ptr<platform::Alarm> alarm;
    // Strand only:
    std::vector<Waiting> waiting; // in the order they run
    std::uint64_t lastID = 0;
    bool stopped = false;
    bool running = false;
};

std::int64_t DelayedPowerDispatcher::boundedDelay(std::int64_t seconds) {
    return std::clamp<std::int64_t>(seconds, 0, maximumDelaySeconds);
}

DelayedPowerDispatcher::DelayedPowerDispatcher(std::shared_ptr<FileLogger> logger,
                                               std::shared_ptr<const MacPowerExecutor> executor,
                                               platform::ServicesLoop& loop,
                                               std::shared_ptr<platform::Timekeeper> timekeeper)
    : state_(std::make_shared<State>(std::move(logger), std::move(executor), loop,
                                     std::move(timekeeper))) {}

DelayedPowerDispatcher::~DelayedPowerDispatcher() {
    stop();
}

const std::string& DelayedPowerDispatcher::queueLabel() const {
    return state_->label;
}

net::awaitable<std::expected<DelayedPowerDispatcher::PendingAction, DelayedPowerDispatcher::Full>>
DelayedPowerDispatcher::schedule(PowerAction action, std::int64_t delaySeconds,
                                 std::string client) {
    return net::co_spawn(
        state_->strand,
        [state = state_, action, delaySeconds,
         client = std::move(client)]() -> net::awaitable<std::expected<PendingAction, Full>> {
            if (state->stopped)
                co_return std::unexpected(Full{});
            if (state->waiting.size() >= maximumWaiting) {
                const auto earliest = state->waiting.front().deadline - state->timekeeper->now().boot;
                co_return std::unexpected(
                    Full{std::max(seconds(1), ceil<seconds>(earliest))});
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
                                       .client = client},
                .deadline = now.boot + delay,
                .sleptAtSchedule = now.slept(),
                .released = false,
            };
            state->waiting.push_back(entry);
            state->sortWaiting();
            if (!state->running) {
                state->running = true;
                net::co_spawn(state->strand, [state] { return state->run(); }, platform::reportingFailures);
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
        for (auto& entry : state->waiting)
            if (entry.shown.id == id && !entry.released) {
                entry.released = true;
                state->wake();
            }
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

net::awaitable<std::vector<DelayedPowerDispatcher::PendingAction>>
DelayedPowerDispatcher::cancel(std::optional<std::uint64_t> id, std::string by) {
    return net::co_spawn(
        state_->strand,
        [state = state_, id, by = std::move(by)]() -> net::awaitable<std::vector<PendingAction>> {
            std::vector<PendingAction> cancelled;
            std::erase_if(state->waiting, [&](const State::Waiting& entry) {
                if (id && entry.shown.id != *id)
                    return false;
                cancelled.push_back(entry.shown);
                return true;
            });
            for (const auto& entry : cancelled)
                state->logger->log("Cancelled " + std::string(entry.action.rawValue()) + " (id " +
                                   std::to_string(entry.id) + ") " + by);
            if (!cancelled.empty())
                state->wake();
            co_return cancelled;
        },
        net::use_awaitable);
}

void DelayedPowerDispatcher::stop() {
    state_->loop.runAndWait([state = state_] {
        if (state->stopped)
            return;
        state->stopped = true;
        state->waiting.clear();
        state->wake();
    });
}

} // namespace orv
