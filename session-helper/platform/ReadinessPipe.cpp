#include "platform/ReadinessPipe.hpp"

#include "platform/DecimalDigits.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace orv::helper {

namespace {

// Open, writable, and a pipe or a socket: a number that names a file or a terminal by
// mistake is never written to.
bool isUsableReadinessDescriptor(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int access = flags & O_ACCMODE;
    if (access != O_WRONLY && access != O_RDWR) {
        return false;
    }
    struct stat status {};
    return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

} // namespace

std::optional<int> ReadinessPipe::parse(std::string_view text) {
    const auto value = parseDecimalDigits(text, INT_MAX);
    if (!value || *value <= 2) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

ReadinessPipe ReadinessPipe::fromEnvironment() {
    const std::string name(HelperEnvironment::readyDescriptor);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return ReadinessPipe();
    }
    const std::optional<int> fd = parse(value);
    ::unsetenv(name.c_str());
    if (!fd || ::fcntl(*fd, F_GETFD) < 0) {
        return ReadinessPipe();
    }
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    if (!isUsableReadinessDescriptor(*fd)) {
        return ReadinessPipe();
    }
    return ReadinessPipe(FileDescriptor(*fd));
}

void ReadinessPipe::ready() {
    if (!descriptor_) {
        return;
    }
    // A closed read end would raise SIGPIPE, whose default ends the process: hold it back
    // for this write and take the one it raised, if any, before letting signals through.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written = 0;
    do {
        written = ::write(descriptor_.get(), &helperReadyByte, 1);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE) {
        const timespec noWait{};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    descriptor_.reset();
}

} // namespace orv::helper
