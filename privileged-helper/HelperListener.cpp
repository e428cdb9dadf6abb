#include "HelperListener.hpp"

#include "PrivilegedHelper.hpp"

#include <cerrno>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::privileged {

namespace {

enum class ReadOutcome { line, end, tooLong, failed };

// Splits the byte stream of one connection into lines.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its line feed. Text after the last line feed counts as a last line
    // when the client ends the stream.
    ReadOutcome next(std::string& line) {
        for (;;) {
            const auto newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                if (newline > HelperListener::maximumLineLength) {
                    return ReadOutcome::tooLong;
                }
                line.assign(buffer_, 0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return ReadOutcome::line;
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > HelperListener::maximumLineLength) {
                return ReadOutcome::tooLong;
            }
            if (ended_) {
                if (buffer_.empty()) {
                    return ReadOutcome::end;
                }
                line = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                return ReadOutcome::line;
            }
            pollfd waiting{fd_, POLLIN, 0};
            const int ready = ::poll(
                &waiting, 1,
                static_cast<int>(std::chrono::milliseconds(HelperListener::idleTimeout).count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return ReadOutcome::failed; // silent too long, or poll failed
            }
            char chunk[8192];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return ReadOutcome::failed;
            }
            if (n == 0) {
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

HelperListener::HelperListener(int listeningFd, const PeerVerifier& verifier,
                               DaemonInstaller& installer, const ApiAuthSaver& saver)
    : listeningFd_(listeningFd), verifier_(verifier), installer_(installer), saver_(saver) {}

bool HelperListener::beginOperation() {
    std::lock_guard guard(lock_);
    if (stopping_) {
        return false;
    }
    ++operations_;
    return true;
}

void HelperListener::endOperation() {
    std::lock_guard guard(lock_);
    --operations_;
    changed_.notify_all();
}

void HelperListener::releaseConnection() {
    std::lock_guard guard(lock_);
    --connections_;
    changed_.notify_all();
}

void HelperListener::serve(int connection, std::chrono::nanoseconds acceptedAt) {
    if (verifier_.accepts(connection, acceptedAt)) {
        PrivilegedHelper helper(installer_, saver_);
        LineReader reader(connection);
        std::string line;
        while (reader.next(line) == ReadOutcome::line) {
            if (!beginOperation()) {
                break; // shutting down: no new operation starts
            }
            const std::string reply = helper.handleLine(line);
            endOperation();
            if (!sendAll(connection, reply)) {
                break;
            }
        }
    }
    ::close(connection);
    releaseConnection();
}

void HelperListener::run(int stopFd) {
    for (;;) {
        // At most maximumConnections at once; the next accept waits for one to end.
        bool full = false;
        {
            std::unique_lock guard(lock_);
            full = !changed_.wait_for(guard, std::chrono::milliseconds(200),
                                      [&] { return connections_ < maximumConnections; });
        }
        pollfd waiting[2] = {{listeningFd_, full ? short{0} : short{POLLIN}, 0},
                             {stopFd, POLLIN, 0}};
        if (::poll(waiting, 2, full ? 0 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (waiting[1].revents != 0) {
            break;
        }
        if ((waiting[0].revents & POLLIN) == 0) {
            continue;
        }
        const int connection = ::accept4(listeningFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue; // the client gave up already, or descriptors ran out for a moment
        }
        const auto acceptedAt = PeerVerifier::bootTime();
        {
            std::lock_guard guard(lock_);
            ++connections_;
        }
        try {
            std::thread([this, connection, acceptedAt] { serve(connection, acceptedAt); }).detach();
        } catch (const std::system_error&) {
            ::close(connection);
            releaseConnection();
        }
    }
    std::unique_lock guard(lock_);
    stopping_ = true;
    changed_.wait(guard, [&] { return operations_ == 0; });
}

} // namespace orv::privileged
