// A bare client of the privileged helper for the tests: connects to the socket given as its
// argument, sends standard input as it is, closes its sending side, and prints everything the
// helper sends back until the helper closes the connection. Exit status 0 when it could
// connect (also when nothing came back), 3 when it could not.
//
// With --hold SECONDS TEXT [COUNT] it opens COUNT connections (1 unless given) one after
// another, sends TEXT on each instead of its input and keeps every sending side open (clients
// that stopped half-way through a line), prints "connected COUNT" once all are open, and waits
// at most SECONDS for the helper to close them all: exit status 0 when it did, 4 when the time
// ran out first. Whatever the helper sends on them is printed after that line.
//
// With --trickle SECONDS TEXT it sends TEXT one byte a second on one connection (a client that
// never stops sending but never ends its line) and, once the helper closes the connection,
// prints "closed after MS ms": the time since its first byte went out. Exit status 0 then, 4
// when the helper had not closed it after SECONDS.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int holdSeconds = -1;
    int count = 1;
    bool trickle = false;
    std::string input;
    if ((argc == 5 || argc == 6) && std::strcmp(argv[2], "--hold") == 0) {
        holdSeconds = std::atoi(argv[3]);
        input = argv[4];
        count = argc == 6 ? std::atoi(argv[5]) : 1;
    } else if (argc == 5 && std::strcmp(argv[2], "--trickle") == 0) {
        holdSeconds = std::atoi(argv[3]);
        input = argv[4];
        trickle = true;
    } else if (argc != 2) {
        std::fprintf(stderr,
                     "usage: %s SOCKET [--hold SECONDS TEXT [COUNT] | --trickle SECONDS TEXT] "
                     "< requests\n",
                     argv[0]);
        return 2;
    }
    char buffer[65536];
    for (ssize_t n; holdSeconds < 0 && (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 2;
        }
        input.append(buffer, static_cast<std::size_t>(n));
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    auto connectOnly = [&]() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
            std::exit(3);
        }
        return fd;
    };
    auto connectOne = [&]() {
        const int fd = connectOnly();
        // The helper may close the connection before everything is sent (a refused peer, an
        // over-long line): what it answered until then is still read.
        std::size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        return fd;
    };

    if (trickle) {
        using Clock = std::chrono::steady_clock;
        pollfd connection{connectOnly(), POLLIN, 0};
        const auto first = Clock::now();
        const auto deadline = first + std::chrono::seconds(holdSeconds);
        std::size_t sent = 0;
        auto nextByte = first;
        while (Clock::now() < deadline) {
            if (sent < input.size() && Clock::now() >= nextByte) {
                if (::send(connection.fd, input.data() + sent, 1, MSG_NOSIGNAL) != 1 &&
                    errno != EINTR) {
                    break; // the helper closed it
                }
                ++sent;
                nextByte += std::chrono::seconds(1);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(nextByte, deadline) - Clock::now());
            const int ready =
                ::poll(&connection, 1, static_cast<int>(std::max<long>(wait.count(), 0)));
            if (ready > 0) {
                const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break; // the helper closed it
            }
        }
        const auto after = Clock::now();
        ::close(connection.fd);
        if (after >= deadline) {
            return 4;
        }
        std::printf(
            "closed after %lld ms\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(after - first).count()));
        return 0;
    }

    if (holdSeconds >= 0) {
        std::vector<pollfd> open;
        for (int i = 0; i < count; ++i) {
            open.push_back({connectOne(), POLLIN, 0});
        }
        std::printf("connected %d\n", count);
        std::fflush(stdout);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds);
        while (!open.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return 4; // some are still open when the time ran out
            }
            const int ready = ::poll(open.data(), open.size(), static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                return 2;
            }
            for (std::size_t i = open.size(); i-- > 0;) {
                if (open[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::recv(open[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                ::close(open[i].fd);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        return 0;
    }

    const int fd = connectOne();
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // reset by the helper: the end of what it said
        }
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    }
    ::close(fd);
    return 0;
}
