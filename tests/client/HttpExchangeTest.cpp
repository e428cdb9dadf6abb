// The HTTP side against small servers on 127.0.0.1 that misbehave on purpose: what the request
// carries, answers that never come, connections closed early, and several servers at once.
#include "HttpExchange.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace orv::client;
using namespace std::chrono_literals;

// A TCP server on 127.0.0.1 that accepts `connections` connections and hands each (with the
// request bytes it read) to `serve` on its own thread.
class TestServer {
public:
    using Handler = std::function<void(int fd, const std::string& request)>;

    TestServer(int connections, Handler serve, bool readRequest = true) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, connections, serve, readRequest] {
            std::vector<std::thread> handlers;
            for (int i = 0; i < connections; ++i) {
                pollfd ready{listener_, POLLIN, 0};
                if (::poll(&ready, 1, 30000) <= 0)
                    break;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                handlers.emplace_back([fd, serve, readRequest] {
                    serve(fd, readRequest ? readHead(fd) : std::string());
                    ::close(fd);
                });
            }
            for (auto& handler : handlers)
                handler.join();
        });
    }
    ~TestServer() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

    static void send(int fd, const std::string& text) {
        [[maybe_unused]] const auto ignored = ::write(fd, text.data(), text.size());
    }

private:
    // The request line, the headers and what came with them.
    static std::string readHead(int fd) {
        std::string text;
        char buffer[4096];
        while (text.find("\r\n\r\n") == std::string::npos) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 10000) <= 0)
                break;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

ApiRequest request(std::string method, std::string path, std::optional<std::string> body,
                   bool needsPassword) {
    return {std::move(method), std::move(path), std::move(body), needsPassword};
}

TEST(HttpExchangeTest, TheRequestCarriesThePasswordOnlyToControlPaths) {
    std::vector<std::string> requests;
    std::mutex lock;
    TestServer server(2, [&](int fd, const std::string& head) {
        {
            std::lock_guard guard(lock);
            requests.push_back(head);
        }
        TestServer::send(fd, "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\n"
                             "Content-Length: 15\r\n\r\n{\"status\":true}");
    });
    HttpJob job{"127.0.0.1",
                server.port(),
                {request("POST", "/control/sleep", R"({"timeout":30})", true),
                 request("GET", "/info/status", std::nullopt, false)},
                "s3cret pass",
                std::nullopt,
                {}};
    const auto results = runHttpJobs({job}, HttpTimeouts{});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].answers.size(), 2u) << results[0].noAnswer;
    EXPECT_EQ(results[0].answers[0].status, 429);
    EXPECT_EQ(results[0].answers[0].body, "{\"status\":true}");
    EXPECT_EQ(results[0].answers[0].retryAfterSeconds, 7);

    ASSERT_EQ(requests.size(), 2u);
    const auto& control = requests[0].starts_with("POST") ? requests[0] : requests[1];
    const auto& open = requests[0].starts_with("POST") ? requests[1] : requests[0];
    EXPECT_TRUE(control.starts_with("POST /control/sleep HTTP/1.1\r\n")) << control;
    EXPECT_NE(control.find("Authorization: Bearer s3cret pass\r\n"), std::string::npos) << control;
    EXPECT_NE(control.find("Content-Type: application/json\r\n"), std::string::npos) << control;
    EXPECT_NE(control.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(control.ends_with("\r\n\r\n{\"timeout\":30}")) << control;
    EXPECT_TRUE(open.starts_with("GET /info/status HTTP/1.1\r\n")) << open;
    EXPECT_EQ(open.find("Authorization"), std::string::npos) << open;
    EXPECT_EQ(open.find("Content-Type"), std::string::npos) << open;
}

TEST(HttpExchangeTest, AServerThatDoesNotAnswerEndsTheJobWithOneReason) {
    std::atomic<bool> done{false};
    TestServer silent(1, [&](int, const std::string&) {
        while (!done)
            std::this_thread::sleep_for(10ms);
    });
    TestServer closing(1, [](int, const std::string&) {});
    TestServer garbage(
        1, [](int fd, const std::string&) { TestServer::send(fd, "SSH-2.0-x\r\n\r\n"); });
    // A port nobody listens on: the server's socket is closed before the request.
    std::uint16_t closedPort = 0;
    {
        TestServer gone(0, {});
        closedPort = gone.port();
    }
    HttpTimeouts timeouts{1s, 1500ms};
    const std::vector<ApiRequest> status{request("GET", "/info/status", std::nullopt, false),
                                         request("GET", "/info/version", std::nullopt, false)};
    const auto results =
        runHttpJobs({{"127.0.0.1", silent.port(), status, std::nullopt, std::nullopt, {}},
                     {"127.0.0.1", closing.port(), status, std::nullopt, std::nullopt, {}},
                     {"127.0.0.1", garbage.port(), status, std::nullopt, std::nullopt, {}},
                     {"127.0.0.1", closedPort, status, std::nullopt, std::nullopt, {}}},
                    timeouts);
    done = true;
    ASSERT_EQ(results.size(), 4u);
    for (const auto& result : results) {
        EXPECT_TRUE(result.answers.empty());
        EXPECT_FALSE(result.lookupFailed);
    }
    EXPECT_EQ(results[0].noAnswer, "timed out after 1.5 s");
    EXPECT_EQ(results[1].noAnswer, "the connection was closed without an answer");
    EXPECT_FALSE(results[2].noAnswer.empty());
    EXPECT_EQ(results[3].noAnswer, "connection refused");
}

TEST(HttpExchangeTest, ServersAreAskedAtTheSameTime) {
    // Each of these servers answers only once all of them have a request: asked one after the
    // other, the first would wait in vain and time out.
    constexpr int count = 3;
    std::mutex lock;
    std::condition_variable arrived;
    int waiting = 0;
    const auto allTogether = [&](int fd, const std::string&) {
        std::unique_lock guard(lock);
        ++waiting;
        arrived.notify_all();
        if (arrived.wait_for(guard, 20s, [&] { return waiting == count; }))
            TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":true}");
    };
    TestServer a(1, allTogether), b(1, allTogether), c(1, allTogether);
    const std::vector<ApiRequest> status{request("GET", "/info/status", std::nullopt, false)};
    const auto results =
        runHttpJobs({{"127.0.0.1", a.port(), status, std::nullopt, std::nullopt, {}},
                     {"127.0.0.1", b.port(), status, std::nullopt, std::nullopt, {}},
                     {"127.0.0.1", c.port(), status, std::nullopt, std::nullopt, {}}},
                    HttpTimeouts{5s, 10s});
    for (const auto& result : results) {
        ASSERT_EQ(result.answers.size(), 1u) << result.noAnswer;
        EXPECT_EQ(result.answers[0].status, 200);
    }
}

TEST(HttpExchangeTest, HostAndPortForEachKindOfHost) {
    EXPECT_EQ(hostAndPort("192.0.2.1", 5154), "192.0.2.1:5154");
    EXPECT_EQ(hostAndPort("fe80::1", 80), "[fe80::1]:80");
    EXPECT_EQ(hostAndPort("desk.local", 8080), "desk.local:8080");
}

} // namespace
