// What a TLS connection to the daemon costs a client, beside a plain HTTP connection (the
// anchor), measured in one run against a daemon already listening on 127.0.0.1:PORT:
//
//   plain       connect, GET /control/info (guarded), answer: a fresh plain connection each time
//   full        connect, full TLS handshake, the same request, answer
//   resumed     connect, TLS handshake resuming the session of the first connection (a ticket),
//               the same request, answer
//   handshake   the resumed handshake alone (connect to handshake done)
//
// For each: median and p99 over ROUNDS connections, and the median's ratio to plain's. Blocking
// sockets, one connection at a time (a client's own latency, not the server's throughput).
//
//   tls_handshake_bench PORT [ROUNDS] [PASSWORD]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// Reads until the end of the headers and the Content-Length bytes after them.
template <class Read> bool readAnswer(Read read) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const auto end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = received.find("Content-Length: ");
            const std::size_t length =
                at == std::string::npos ? 0 : std::strtoul(received.c_str() + at + 16, nullptr, 10);
            if (received.size() >= end + 4 + length)
                return received.compare(0, 12, "HTTP/1.1 200") == 0;
        }
        const int n = read(buffer, static_cast<int>(sizeof buffer));
        if (n <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Figures {
    double median = 0;
    double p99 = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    return {at(0.5), at(0.99)};
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [ROUNDS] [PASSWORD]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 500;
    std::string request = "GET /control/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (argc > 3)
        request += std::string("Authorization: Bearer ") + argv[3] + "\r\n";
    request += "Connection: close\r\n\r\n";

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); // the cost, not the trust
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);

    // One TLS connection, optionally resuming `session`: its times (whole, handshake only), and
    // the session it leaves for resumption.
    auto tlsRound = [&](SSL_SESSION* session, double& whole, double& handshake,
                        SSL_SESSION** kept) -> bool {
        const auto start = Clock::now();
        const int fd = connectTo(port);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (session)
            SSL_set_session(ssl, session);
        if (SSL_connect(ssl) != 1) {
            ERR_print_errors_fp(stderr);
            return false;
        }
        handshake = millisecondsSince(start);
        const bool reused = SSL_session_reused(ssl) == 1;
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        const bool answered =
            readAnswer([&](char* buffer, int size) { return SSL_read(ssl, buffer, size); });
        whole = millisecondsSince(start);
        if (kept)
            *kept = SSL_get1_session(ssl);
        SSL_shutdown(ssl); // a session stays resumable only after a proper close
        SSL_free(ssl);
        ::close(fd);
        return answered && (session == nullptr || reused);
    };

    std::vector<double> plain, full, resumed, handshakes;
    SSL_SESSION* session = nullptr;
    double whole = 0;
    double handshake = 0;
    // Warm up: the first guarded request may derive the password's key; later ones do not.
    if (!tlsRound(nullptr, whole, handshake, &session)) {
        std::fprintf(stderr, "the first TLS request failed\n");
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so that a change of the machine's load touches all alike.
        const auto start = Clock::now();
        const int fd = connectTo(port);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const bool answered = readAnswer([&](char* buffer, int size) {
            return static_cast<int>(::recv(fd, buffer, static_cast<std::size_t>(size), 0));
        });
        plain.push_back(millisecondsSince(start));
        ::close(fd);
        if (!answered) {
            std::fprintf(stderr, "a plain request failed\n");
            return 1;
        }
        if (!tlsRound(nullptr, whole, handshake, nullptr)) {
            std::fprintf(stderr, "a full TLS round failed\n");
            return 1;
        }
        full.push_back(whole);
        // As clients do, each resumption uses the ticket the previous connection left (TLS 1.3
        // tickets are for one use).
        SSL_SESSION* next = nullptr;
        if (!tlsRound(session, whole, handshake, &next)) {
            std::fprintf(stderr, "a resumed TLS round failed (or was not resumed)\n");
            return 1;
        }
        SSL_SESSION_free(session);
        session = next;
        resumed.push_back(whole);
        handshakes.push_back(handshake);
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(context);

    const auto anchor = figures(plain);
    auto print = [&](const char* what, const std::vector<double>& samples) {
        const auto f = figures(samples);
        std::printf("%-44s median %7.3f ms   p99 %7.3f ms   median / plain %5.2f\n", what, f.median,
                    f.p99, anchor.median > 0 ? f.median / anchor.median : 0);
    };
    std::printf("%d rounds, one connection at a time, GET /control/info (guarded)\n", rounds);
    print("plain HTTP: connect + request (anchor)", plain);
    print("TLS full handshake + first request", full);
    print("TLS resumed handshake + first request", resumed);
    print("TLS resumed handshake alone (target <= 2 ms)", handshakes);
    return 0;
}
