// The server at its connection limit, over real sockets from several loopback addresses: which
// connection gives up its place for a new one (half-sent and idle ones, the client with the most
// first, never one whose request is being handled or answered), and the shorter deadline for a
// whole request while the server is nearly full.
#include "TestServer.hpp"

#include "http/Application.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orv::test {
namespace {

using http::Request;
using http::Response;
using http::Status;

// The start of a request whose headers never end.
constexpr std::string_view halfSent = "GET /info/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Sl";

// Far more than the socket buffers of a connection whose client does not read hold.
constexpr std::size_t largeSize = 16 << 20;

Response ok() {
    return Response::json(Status::ok, boost::json::object{{"status", true}});
}

// The status of GET /info/status on a new connection from `source`, 0 when the connection
// was closed without an answer.
unsigned statusFrom(const TestServer& server, const std::string& source) {
    try {
        auto client = server.clientFrom(source);
        return client.request("GET", "/info/status").status;
    } catch (const std::exception&) {
        return 0;
    }
}

// Connections from `source` that send `halfSent` and nothing more (refused ones included).
std::vector<std::unique_ptr<HttpTestClient>> openHalfSent(const TestServer& server,
                                                          const std::string& source, int count) {
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < count; ++i) {
        try {
            auto client =
                std::make_unique<HttpTestClient>(server.port, std::chrono::seconds(10), source);
            client->sendRaw(halfSent);
            clients.push_back(std::move(client));
        } catch (const std::exception&) {
            // closed before the bytes went out: the server had no room
        }
    }
    return clients;
}

class ConnectionPressure : public ::testing::Test {
protected:
    void SetUp() override {
        server.app.get("/info/status", [](Request&) { return ok(); });
        server.app.get("/large", [](Request&) {
            return Response::json(Status::ok,
                                  boost::json::object{{"data", std::string(largeSize, 'x')}});
        });
    }

    TestServer server;
};

// Every place is taken by connections that sent part of a header and stopped: new clients are
// answered all the same, each by taking the place of one of them.
TEST_F(ConnectionPressure, HalfSentRequestsGiveWayToNewClients) {
    server.app.serverConfiguration().maxConnections = 24;
    server.start();
    std::vector<std::unique_ptr<HttpTestClient>> attack;
    for (const std::string source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (auto& client : openHalfSent(server, source, 10))
            attack.push_back(std::move(client));
    }
    for (int i = 0; i < 8; ++i) {
        const std::string source = "127.0.1." + std::to_string(i + 1);
        EXPECT_EQ(statusFrom(server, source), 200u) << "new client " << source;
    }
}

// A client with one slow connection keeps it while a client with many gives its own up, except
// a connection of that client whose answer is still being written.
TEST_F(ConnectionPressure, TheClientWithTheMostConnectionsMakesRoomAndAnswersInProgressStay) {
    server.app.serverConfiguration().maxConnections = 8;
    server.app.serverConfiguration().ioThreads = 1; // eviction looks at one thread's connections
    server.start();

    // An answer that its client does not read yet, to the client that will hold the most.
    auto reader = server.clientFrom("127.0.0.2");
    reader.setBodyLimit(2 * largeSize);
    reader.send("GET", "/large");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The oldest connection waiting for its request: a lone client that is slow to send it.
    auto slow = server.clientFrom("127.0.0.6");
    slow.sendRaw("GET /info/status HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Many more than fit from one address: each new one replaces an older one of its own.
    auto attack = openHalfSent(server, "127.0.0.2", 20);
    EXPECT_EQ(statusFrom(server, "127.0.0.7"), 200u);

    slow.sendRaw("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(slow.read().status, 200u) << "the lone slow client was evicted";
    const auto large = reader.read();
    EXPECT_EQ(large.status, 200u);
    EXPECT_GT(large.body.size(), largeSize) << "the answer being written was cut";
    int closed = 0;
    for (auto& client : attack)
        closed += client->closedByServer(std::chrono::seconds(2)) ? 1 : 0;
    EXPECT_GE(closed, 14) << "the many connections of one client were not the ones evicted";
}

// Nearly full, a connection has the shorter time for its request; otherwise the usual one.
TEST_F(ConnectionPressure, NearlyFullTheDeadlineForARequestShortens) {
    auto& configuration = server.app.serverConfiguration();
    configuration.maxConnections = 8;
    configuration.ioThreads = 1; // one sweep sees the pressure and every connection
    configuration.headerTimeout = std::chrono::seconds(60);
    configuration.pressureRequestTimeout = std::chrono::milliseconds(300);
    server.start();

    // Six of eight is three quarters: not yet under pressure.
    auto calm = openHalfSent(server, "127.0.0.2", 6);
    ASSERT_EQ(calm.size(), 6u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(calm.front()->closedByServer(std::chrono::milliseconds(500)))
        << "closed before its header deadline without pressure";
    calm.erase(calm.begin()); // the client gave up on it after waiting

    // Seven of eight: every half-sent connection now has 300 ms (until the count drops).
    auto more = openHalfSent(server, "127.0.0.3", 2);
    ASSERT_EQ(more.size(), 2u);
    for (auto& client : calm)
        EXPECT_TRUE(client->closedByServer(std::chrono::seconds(20)));
    // With room again, a complete request is answered as usual.
    EXPECT_EQ(statusFrom(server, "127.0.0.4"), 200u);
}

} // namespace
} // namespace orv::test
