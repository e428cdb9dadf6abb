#include "KeepAwakeCommand.hpp"

#include "platform/Messages.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace orv::helper {

namespace {

// The only state shared with the signal handlers.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void requestStop(int) {
    stopRequested.store(true, std::memory_order_relaxed);
}

void installStopHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal cuts the current quarter-second sleep short.
    action.sa_flags = 0;
    ::sigaction(signalNumber, &action, nullptr);
}

constexpr std::chrono::milliseconds pollInterval{250};

using Clock = std::chrono::steady_clock;

// The deadline for a duration, or nothing when it lies beyond what the clock
// can represent (several centuries): such a duration never runs out while the
// machine is up, and adding it would overflow.
std::optional<Clock::time_point> deadlineFor(std::optional<std::int64_t> durationSeconds) {
    if (!durationSeconds) {
        return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    const auto headroom =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (*durationSeconds >= headroom.count()) {
        return std::nullopt;
    }
    return now + std::chrono::seconds(*durationSeconds);
}

void sleepFor(Clock::duration interval) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
    timespec request{};
    request.tv_sec = static_cast<std::time_t>(nanoseconds / 1'000'000'000);
    request.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    // An interrupting signal ends the sleep early; the caller tests the flag.
    ::nanosleep(&request, nullptr);
}

} // namespace

int runKeepAwake(PowerAssertions& assertions, std::optional<std::int64_t> durationSeconds) {
    stopRequested.store(false);

    if (!assertions.create()) {
        // Whatever was created ends with the process.
        writeMessage(assertionsFailedMessage);
        return 1;
    }

    installStopHandler(SIGTERM);
    installStopHandler(SIGINT);

    const std::optional<Clock::time_point> deadline = deadlineFor(durationSeconds);
    while (!stopRequested.load()) {
        Clock::duration wait = pollInterval;
        if (deadline) {
            const Clock::time_point now = Clock::now();
            if (now >= *deadline) {
                stopRequested.store(true);
                break;
            }
            wait = std::min<Clock::duration>(wait, *deadline - now);
        }
        sleepFor(wait);
    }

    assertions.release();
    return 0;
}

} // namespace orv::helper
