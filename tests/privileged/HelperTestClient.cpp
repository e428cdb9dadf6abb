// A bare client of the privileged helper for the tests: connects to the socket given as its
// argument, sends standard input as it is, closes its sending side, and prints everything the
// helper sends back until the helper closes the connection. Exit status 0 when it could
// connect (also when nothing came back), 3 when it could not.
//
// With --hold SECONDS TEXT it sends TEXT instead of its input and keeps its sending side open
// (a client that stopped half-way through a line), and waits at most SECONDS for the helper to
// close the connection: exit status 0 when the helper closed it, 4 when the time ran out
// first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int holdSeconds = -1;
    std::string input;
    if (argc == 5 && std::strcmp(argv[2], "--hold") == 0) {
        holdSeconds = std::atoi(argv[3]);
        input = argv[4];
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET [--hold SECONDS TEXT] < requests\n", argv[0]);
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        return 3;
    }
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
    if (holdSeconds < 0) {
        ::shutdown(fd, SHUT_WR);
    }
    for (;;) {
        if (holdSeconds >= 0) {
            pollfd waiting{fd, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, holdSeconds * 1000);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                ::close(fd);
                return 4; // still open when the time ran out
            }
        }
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
