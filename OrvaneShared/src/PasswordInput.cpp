#include "OrvaneShared/PasswordInput.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace orv {

namespace {

// The terminal whose echo is off, for the signal handler to restore.
std::atomic<int> silencedTerminal{-1};
termios savedSettings{};

void restoreAndRaise(int signal) {
    const int fd = silencedTerminal.load();
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &savedSettings);
        (void)!::write(fd, "\n", 1);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &savedSettings) != 0) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = restoreAndRaise;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; ++i) {
            ::sigaction(signals[i], &action, &previous_[i]);
        }
        silencedTerminal.store(fd);
        termios quiet = savedSettings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(fd_, TCSAFLUSH, &savedSettings);
        }
        if (silencedTerminal.exchange(-1) >= 0) {
            for (int i = 0; i < 3; ++i) {
                ::sigaction(signals[i], &previous_[i], nullptr);
            }
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    int fd_;
    bool active_ = false;
    struct sigaction previous_[3]{};
};

void writeText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::string> promptedLine(int tty, std::string_view prompt) {
    // Echo goes off (dropping anything typed so far) before the prompt shows, so nothing typed
    // after the prompt can be echoed or lost.
    EchoOff quiet(tty);
    writeText(tty, prompt);
    return readPasswordLine(tty);
}

} // namespace

std::expected<std::string, std::string> readPasswordLine(int fd) {
    std::string line;
    bool readAnything = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(std::string("cannot read the password: ") +
                                   std::strerror(errno));
        }
        if (n == 0 || c == '\n') {
            if (n == 1) {
                readAnything = true;
            }
            break;
        }
        readAnything = true;
        line += c;
    }
    if (!readAnything) {
        return std::unexpected("no password to read: the input is empty");
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::expected<std::string, std::string> readPasswordOnceFromTerminal(std::string_view prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return std::unexpected(std::string("no terminal to read the password from"));
    }
    auto password = promptedLine(tty, prompt);
    ::close(tty);
    return password;
}

std::expected<std::string, std::string> askOnTerminal(std::string_view prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return std::unexpected(std::string("no terminal to ask on"));
    }
    writeText(tty, prompt);
    auto answer = readPasswordLine(tty);
    ::close(tty);
    return answer;
}

std::expected<std::string, std::string> readPasswordFromTerminal() {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return std::unexpected("no terminal to read the password from (use --stdin)");
    }
    auto first = promptedLine(tty, "New password: ");
    std::expected<std::string, std::string> second =
        first ? promptedLine(tty, "Retype new password: ") : first;
    ::close(tty);
    if (!first) {
        return first;
    }
    if (!second) {
        return second;
    }
    if (*first != *second) {
        return std::unexpected("the two passwords differ; nothing was changed");
    }
    return first;
}

} // namespace orv
