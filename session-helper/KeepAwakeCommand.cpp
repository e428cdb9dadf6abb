#include "KeepAwakeCommand.hpp"

#include "platform/BootClockTimer.hpp"
#include "platform/Messages.hpp"
#include "platform/StopSignals.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <cerrno>
#include <poll.h>

namespace orv::helper {

namespace {

// Waits until a stop signal arrives or the timer fires.
void waitForStopOrDeadline(const BootClockTimer& timer) {
    while (!StopSignals::requested()) {
        pollfd waits[2] = {
            {StopSignals::fd(), POLLIN, 0},
            {timer.fd(), POLLIN, 0}, // -1 (no limit) is left out by poll
        };
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno != EINTR) {
            writeMessage("Keep-awake wait failed: " + errnoText(errno));
            return;
        }
        if (ready > 0 && waits[1].revents != 0) {
            return;
        }
    }
}

} // namespace

int runKeepAwake(PowerAssertions& assertions, std::optional<std::int64_t> durationSeconds,
                 Clocks& clocks, ReadinessPipe& readiness) {
    // The duration starts now, before the (possibly slow) creation of the assertions, so that
    // it ends no later than the deadline whoever started the helper computed.
    auto timer = BootClockTimer::start(clocks, durationSeconds);
    if (!timer) {
        writeMessage("Failed to start the keep-awake timer: " + timer.error().message());
        readiness.abandon();
        return HelperExitStatus::failure;
    }
    if (!StopSignals::prepare()) {
        writeMessage("Failed to prepare the keep-awake wait: " + errnoText(errno));
        readiness.abandon();
        return HelperExitStatus::failure;
    }

    if (!assertions.create()) {
        // Whatever was created ends with the process.
        writeMessage(SessionMessages::assertionsFailed);
        readiness.abandon();
        return HelperExitStatus::failure;
    }

    StopSignals::install();
    readiness.ready();

    waitForStopOrDeadline(*timer);

    assertions.release();
    return HelperExitStatus::success;
}

} // namespace orv::helper
