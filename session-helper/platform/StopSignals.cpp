#include "platform/StopSignals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orv::helper::StopSignals {

namespace {

// Made once and never closed, so that a handler can never write into a descriptor number
// that was meanwhile reused for something else.
int wakeRead = -1;
std::atomic<int> wakeWrite{-1};
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

extern "C" void onStopSignal(int) {
    const int savedErrno = errno;
    stopRequested.store(true);
    if (const int fd = wakeWrite.load(); fd >= 0) {
        const char byte = 1;
        // A full pipe is already readable: nothing is lost when this write fails.
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void installHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking call learns of the signal at once
    ::sigaction(signalNumber, &action, nullptr);
}

void drain() {
    char buffer[64];
    while (::read(wakeRead, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

bool prepare() {
    if (wakeRead >= 0) {
        return true;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    wakeRead = ends[0];
    wakeWrite.store(ends[1]);
    return true;
}

void install() {
    stopRequested.store(false);
    drain();
    installHandler(SIGTERM);
    installHandler(SIGINT);
}

bool requested() {
    return stopRequested.load();
}

int fd() {
    return wakeRead;
}

} // namespace orv::helper::StopSignals
