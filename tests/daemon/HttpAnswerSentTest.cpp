// Work handed to Response::afterSent runs only once the answer is on its way to the client,
// whether the answer went out at once or needed asynchronous writes, and exactly once.
#include "TestServer.hpp"

#include "http/Application.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include <sys/socket.h>

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using http::Request;
using http::Response;
using http::Status;

// Sends one request and reads the whole answer up to the end of the connection.
std::string exchange(std::uint16_t port, const std::string& request) {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    timeval timeout{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    net::write(socket, net::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    net::read(socket, net::dynamic_buffer(answer), ec); // until the server closes
    return answer;
}

TEST(ResponseAfterSent, RunsOnlyOnceTheClientHasTheWholeAnswer) {
    // A small answer goes out in one write; a large one needs many asynchronous writes.
    for (const std::size_t size : {std::size_t{16}, std::size_t{32} << 20}) {
        SCOPED_TRACE(size);
        TestServer server;
        std::promise<void> clientHasAnswer;
        auto clientHasIt = clientHasAnswer.get_future().share();
        std::promise<bool> hookSawTheAnswerRead;
        server.app.post("/later", [&](Request&) {
            Response response(Status::ok);
            response.setBody(std::string(size, 'a'), "text/plain");
            // Were this to run before the answer is out, it would hold up the writing thread
            // and the client would not get the whole answer in time.
            response.afterSent([clientHasIt, &hookSawTheAnswerRead] {
                hookSawTheAnswerRead.set_value(clientHasIt.wait_for(60s) ==
                                               std::future_status::ready);
            });
            return response;
        });
        server.start();
        const auto answer = exchange(server.port, "POST /later HTTP/1.1\r\nHost: t\r\n"
                                                  "Connection: close\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(size, 'a')));
        clientHasAnswer.set_value();
        EXPECT_TRUE(hookSawTheAnswerRead.get_future().get());
    }
}

TEST(ResponseAfterSent, AnAnswerNeverSentRunsItOnceWhenDropped) {
    int runs = 0;
    {
        Response response(Status::ok);
        response.afterSent([&] { ++runs; });
        {
            const Response copy = response; // NOLINT: copies share the one action
        }
        EXPECT_EQ(runs, 0);
        Response moved = std::move(response);
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
}

} // namespace
} // namespace orv::test
