// A bare client of the privileged helper for the tests: connects to the socket given as its
// argument, sends standard input as it is, closes its sending side, and prints everything the
// helper sends back until the helper closes the connection. Exit status 0 when it could
// connect (also when nothing came back), 3 when it could not.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET < requests\n", argv[0]);
        return 2;
    }
    std::string input;
    char buffer[65536];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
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
    ::shutdown(fd, SHUT_WR);
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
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
