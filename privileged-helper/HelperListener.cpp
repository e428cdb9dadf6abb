#include "HelperListener.hpp"

#include "Descriptor.hpp"
#include "PrivilegedHelper.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace orv::privileged {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection of a verified peer and what it is doing.
struct Connection {
    enum class State {
        reading, // waiting for the rest of a request line
        working, // its operation runs on `operation`
        writing, // sending `reply`
        closed,  // to be dropped
    };

    Connection(int fd, uid_t uid, DaemonInstaller& installer, const ApiAuthSaver& saver,
               Clock::time_point deadline)
        : socket(fd), peerUid(uid), helper(installer, saver), deadline(deadline) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (operation.joinable()) {
            operation.join();
        }
    }

    Descriptor socket;
    uid_t peerUid;
    PrivilegedHelper helper;
    State state = State::reading;
    Clock::time_point deadline; // of the line being read or the reply being sent
    std::string received;       // bytes after the last line taken
    bool inputEnded = false;    // the client closed its sending side
    std::string reply;          // what is left to send
    std::thread operation;
    std::atomic<bool> done{false}; // the operation has put its reply in `result`
    std::string result;
};

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

class Loop {
public:
    Loop(int listeningFd, int stopFd, int wakeFd, const PeerVerifier& verifier,
         DaemonInstaller& installer, const ApiAuthSaver& saver)
        : listeningFd_(listeningFd), stopFd_(stopFd), wakeFd_(wakeFd), verifier_(verifier),
          installer_(installer), saver_(saver) {}

    void run() {
        std::vector<pollfd> waiting;
        while (!(stopping_ && connections_.empty())) {
            waiting.clear();
            waiting.push_back({wakeFd_, POLLIN, 0});
            waiting.push_back({stopFd_, stopping_ ? short{0} : short{POLLIN}, 0});
            const bool accepting = !stopping_ &&
                                   connections_.size() < HelperListener::maximumConnections &&
                                   Clock::now() >= acceptPausedUntil_;
            waiting.push_back({listeningFd_, accepting ? short{POLLIN} : short{0}, 0});
            for (const auto& connection : connections_) {
                // A connection whose operation runs is not watched: a client that hangs up
                // meanwhile would make poll report it over and over.
                if (connection->state == Connection::State::reading) {
                    waiting.push_back({connection->socket.get(), POLLIN, 0});
                } else if (connection->state == Connection::State::writing) {
                    waiting.push_back({connection->socket.get(), POLLOUT, 0});
                } else {
                    waiting.push_back({-1, 0, 0});
                }
            }
            if (::poll(waiting.data(), waiting.size(), timeoutMilliseconds()) < 0 &&
                errno != EINTR) {
                break;
            }
            if (waiting[0].revents != 0) {
                collectFinishedOperations();
            }
            if (waiting[1].revents != 0) {
                stop();
            }
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                Connection& connection = *connections_[i];
                const short events = waiting[3 + i].revents;
                if (events == 0) {
                    continue;
                }
                if (connection.state == Connection::State::reading) {
                    receive(connection);
                } else if (connection.state == Connection::State::writing) {
                    send(connection);
                }
            }
            if (waiting[2].revents != 0) {
                acceptNew();
            }
            closeOverdue();
            std::erase_if(connections_, [](const auto& connection) {
                return connection->state == Connection::State::closed;
            });
        }
    }

private:
    int timeoutMilliseconds() const {
        std::optional<Clock::time_point> next;
        for (const auto& connection : connections_) {
            if (connection->state == Connection::State::reading ||
                connection->state == Connection::State::writing) {
                next = next ? std::min(*next, connection->deadline) : connection->deadline;
            }
        }
        if (!stopping_ && connections_.size() < HelperListener::maximumConnections &&
            acceptPausedUntil_ > Clock::now()) {
            next = next ? std::min(*next, acceptPausedUntil_) : acceptPausedUntil_;
        }
        if (!next) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // No new connection and no new operation; connections that wait for a request go now,
    // the others once their operation is answered.
    void stop() {
        stopping_ = true;
        for (auto& connection : connections_) {
            if (connection->state == Connection::State::reading) {
                connection->state = Connection::State::closed;
            }
        }
    }

    void acceptNew() {
        while (connections_.size() < HelperListener::maximumConnections) {
            const int fd = ::accept4(listeningFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The connection stays in the backlog; try again a little later instead
                    // of spinning on a socket that stays readable.
                    acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
                }
                return;
            }
            const auto acceptedAt = PeerVerifier::bootTime();
            Descriptor socket(fd);
            const auto uid = peerUid(fd);
            if (!uid || connectionsOf(*uid) >= HelperListener::maximumConnectionsPerUser ||
                !verifier_.accepts(fd, acceptedAt)) {
                continue; // closed without a word
            }
            connections_.push_back(
                std::make_unique<Connection>(socket.get(), *uid, installer_, saver_,
                                             Clock::now() + HelperListener::requestDeadline));
            (void)socket.release();
        }
    }

    int connectionsOf(uid_t uid) const {
        return static_cast<int>(
            std::count_if(connections_.begin(), connections_.end(),
                          [uid](const auto& connection) { return connection->peerUid == uid; }));
    }

    void receive(Connection& connection) {
        char chunk[8192];
        const ssize_t n = ::recv(connection.socket.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                connection.state = Connection::State::closed;
            }
            return;
        }
        if (n == 0) {
            connection.inputEnded = true;
        } else {
            connection.received.append(chunk, static_cast<std::size_t>(n));
        }
        takeLine(connection);
    }

    // Starts the operation of the next whole line, if there is one.
    void takeLine(Connection& connection) {
        const auto newline = connection.received.find('\n');
        std::string line;
        if (newline != std::string::npos) {
            if (newline > HelperListener::maximumLineLength) {
                connection.state = Connection::State::closed;
                return;
            }
            line.assign(connection.received, 0, newline);
            connection.received.erase(0, newline + 1);
        } else if (connection.received.size() > HelperListener::maximumLineLength) {
            connection.state = Connection::State::closed;
            return;
        } else if (connection.inputEnded) {
            // Text after the last line feed counts as a last line when the client ends its
            // stream.
            if (connection.received.empty()) {
                connection.state = Connection::State::closed;
                return;
            }
            line = std::exchange(connection.received, {});
        } else {
            return; // the rest of the line is still to come
        }
        startOperation(connection, std::move(line));
    }

    void startOperation(Connection& connection, std::string line) {
        connection.state = Connection::State::working;
        connection.done = false;
        try {
            connection.operation =
                std::thread([&connection, line = std::move(line), wakeFd = wakeFd_] {
                    std::string reply;
                    try {
                        reply = connection.helper.handleLine(line);
                    } catch (...) {
                        reply.clear(); // no reply could be made: the connection is closed
                    }
                    connection.result = std::move(reply);
                    connection.done.store(true, std::memory_order_release);
                    const std::uint64_t one = 1;
                    (void)!::write(wakeFd, &one, sizeof one);
                });
        } catch (const std::system_error&) {
            connection.state = Connection::State::closed;
        }
    }

    void collectFinishedOperations() {
        std::uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        for (auto& connection : connections_) {
            if (connection->state != Connection::State::working ||
                !connection->done.load(std::memory_order_acquire)) {
                continue;
            }
            connection->operation.join();
            connection->reply = std::move(connection->result);
            connection->state =
                connection->reply.empty() ? Connection::State::closed : Connection::State::writing;
            connection->deadline = Clock::now() + HelperListener::requestDeadline;
            if (connection->state == Connection::State::writing) {
                send(*connection);
            }
        }
    }

    void send(Connection& connection) {
        while (!connection.reply.empty()) {
            const ssize_t n = ::send(connection.socket.get(), connection.reply.data(),
                                     connection.reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    connection.state = Connection::State::closed;
                }
                return;
            }
            connection.reply.erase(0, static_cast<std::size_t>(n));
        }
        if (stopping_) {
            connection.state = Connection::State::closed;
            return;
        }
        connection.state = Connection::State::reading;
        connection.deadline = Clock::now() + HelperListener::requestDeadline;
        takeLine(connection); // a line that came with the previous one
    }

    void closeOverdue() {
        const auto now = Clock::now();
        for (auto& connection : connections_) {
            if ((connection->state == Connection::State::reading ||
                 connection->state == Connection::State::writing) &&
                now >= connection->deadline) {
                connection->state = Connection::State::closed;
            }
        }
    }

    int listeningFd_;
    int stopFd_;
    int wakeFd_;
    const PeerVerifier& verifier_;
    DaemonInstaller& installer_;
    const ApiAuthSaver& saver_;
    std::vector<std::unique_ptr<Connection>> connections_;
    bool stopping_ = false;
    Clock::time_point acceptPausedUntil_{};
};

} // namespace

HelperListener::HelperListener(int listeningFd, const PeerVerifier& verifier,
                               DaemonInstaller& installer, const ApiAuthSaver& saver)
    : listeningFd_(listeningFd), verifier_(verifier), installer_(installer), saver_(saver) {}

void HelperListener::run(int stopFd) {
    const Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        throw std::system_error(errno, std::system_category(), "eventfd");
    }
    setNonBlocking(listeningFd_);
    Loop(listeningFd_, stopFd, wake.get(), verifier_, installer_, saver_).run();
}

} // namespace orv::privileged
