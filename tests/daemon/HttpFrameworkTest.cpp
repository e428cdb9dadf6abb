// The HTTP framework over real sockets: error answers, the body limit and its order against
// middleware, HEAD, keep-alive and closing, malformed input, limits and timeouts, and that a
// handler or middleware that waits does not hold up other connections.
#include "TestServer.hpp"

#include "http/Application.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orv::test {
namespace {

using http::HttpError;
using http::Middleware;
using http::Next;
using http::Request;
using http::Response;
using http::Status;

const std::string jsonType = "application/json; charset=utf-8";

Response ok(boost::json::object body = {{"ok", true}}) {
    return Response::json(Status::ok, body);
}

// Answers 401 unless the request carries "X-Test-Key: open"; stands in for an auth guard.
class KeyGuard : public Middleware {
public:
    http::Task<Response> respond(Request& request, Next next) override {
        if (request.header("X-Test-Key") != "open")
            co_return Response::json(Status::unauthorized, boost::json::object{{"denied", true}});
        co_return co_await next(request);
    }
};

// Waits `delay` on the calling coroutine's executor without blocking its thread.
http::Task<void> pause(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Also those the server makes before any route runs (malformed requests, headers too large):
// no cache keeps them, no browser sniffs them.
void expectGenericError(const HttpAnswer& answer, unsigned status, std::string_view reason) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.header("Content-Type"), jsonType);
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.json(), (boost::json::value{{"error", true}, {"reason", reason}}))
        << answer.body;
}

TEST(HttpFramework, ErrorsBecomeTheGenericBody) {
    TestServer server;
    server.app.get("/plain-throw",
                   [](Request&) -> Response { throw std::runtime_error("disk on fire"); });
    server.app.get("/http-error", [](Request&) -> Response {
        http::Headers extra;
        extra.set("Retry-After", "7");
        throw HttpError(Status::service_unavailable, std::nullopt, extra);
    });
    server.app.get("/http-error-reason", [](Request&) -> Response {
        throw HttpError(Status::conflict, "Already running");
    });
    server.app.get("/int-throw", [](Request&) -> Response { throw 42; });
    server.start();

    auto client = server.client();
    expectGenericError(client.request("GET", "/plain-throw"), 500, "Something went wrong.");
    auto unavailable = client.request("GET", "/http-error");
    expectGenericError(unavailable, 503, "Service Unavailable");
    EXPECT_EQ(unavailable.header("Retry-After"), "7");
    expectGenericError(client.request("GET", "/http-error-reason"), 409, "Already running");
    expectGenericError(client.request("GET", "/int-throw"), 500, "Something went wrong.");
    // Without a not-found middleware, the router's own 404 is the generic body.
    expectGenericError(client.request("GET", "/nowhere"), 404, "Not Found");
    // The connection survived all of that.
    expectGenericError(client.request("GET", "/plain-throw"), 500, "Something went wrong.");
}

TEST(HttpFramework, MiddlewareRunsAfterLoggerAndErrorHandlerInOrder) {
    TestServer server;
    std::mutex mutex;
    std::vector<std::string> seen;
    struct Recorder : Middleware {
        Recorder(std::string name, std::mutex& m, std::vector<std::string>& s)
            : name(std::move(name)), mutex(m), seen(s) {}
        http::Task<Response> respond(Request& request, Next next) override {
            {
                std::lock_guard lock(mutex);
                seen.push_back(name);
            }
            if (name == "second" && request.path() == "/fails")
                throw std::runtime_error("from middleware");
            co_return co_await next(request);
        }
        std::string name;
        std::mutex& mutex;
        std::vector<std::string>& seen;
    };
    EXPECT_EQ(server.app.middleware().size(), 2u); // request logger, error handler
    server.app.middleware().use<Recorder>("first", mutex, seen);
    server.app.middleware().use<Recorder>("second", mutex, seen);
    server.app.get("/ok", [&](Request&) {
        std::lock_guard lock(mutex);
        seen.push_back("handler");
        return ok();
    });
    server.start();
    EXPECT_THROW(server.app.middleware().use<KeyGuard>(), std::logic_error);
    EXPECT_THROW(server.app.get("/late", [](Request&) { return ok(); }), std::logic_error);

    auto client = server.client();
    EXPECT_EQ(client.request("GET", "/ok").status, 200u);
    // An error thrown by a later middleware is answered by the framework's error handler.
    expectGenericError(client.request("GET", "/fails"), 500, "Something went wrong.");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "handler", "first", "second"}));
}

TEST(HttpFramework, HeadIsGetWithoutBody) {
    TestServer server;
    server.app.get("/thing", [](Request&) {
        Response response = ok({{"name", "thing"}});
        response.headers().set("X-Extra", "1");
        return response;
    });
    server.start();

    auto client = server.client();
    const auto get = client.request("GET", "/thing");
    const auto head = client.request("HEAD", "/thing");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), jsonType);
    EXPECT_EQ(head.header("X-Extra"), "1");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_TRUE(head.body.empty());
    // Had the server sent the body after all, it would be read here as a broken answer.
    const auto again = client.request("GET", "/thing");
    EXPECT_EQ(again.body, get.body);
    // HEAD of a path without a GET route is not routed.
    EXPECT_EQ(client.request("HEAD", "/other").status, 404u);
}

TEST(HttpFramework, StorageIsTyped) {
    struct CounterKey {
        using Value = std::atomic<int>;
    };
    struct NameKey {
        using Value = std::string;
    };
    http::Application app(http::Environment("testing"));
    EXPECT_EQ(app.storage().get<CounterKey>(), nullptr);
    app.storage().set<CounterKey>(std::make_shared<std::atomic<int>>(3));
    app.storage().set<NameKey>(std::make_shared<std::string>("x"));
    ASSERT_NE(app.storage().get<CounterKey>(), nullptr);
    EXPECT_EQ(app.storage().get<CounterKey>()->load(), 3);
    EXPECT_EQ(*app.storage().get<NameKey>(), "x");
    app.storage().set<NameKey>(nullptr);
    EXPECT_FALSE(app.storage().contains<NameKey>());
}

class BodyLimit : public ::testing::Test {
protected:
    void SetUp() override {
        server.app.middleware().use<KeyGuard>();
        server.app.post("/echo-size", [](Request& request) {
            return ok({{"size", request.body().size()}});
        });
        server.app.post("/ignores-body", [](Request&) { return ok(); });
        server.start();
    }
    TestServer server;
    const HeaderList key{{"X-Test-Key", "open"}};
};

TEST_F(BodyLimit, UpTo16KiBIsReadAndMoreIs413) {
    auto client = server.client();
    auto atLimit = client.request("POST", "/echo-size", key, std::string(16384, 'a'));
    EXPECT_EQ(atLimit.status, 200u);
    EXPECT_EQ(atLimit.json().at("size").as_int64(), 16384);

    auto over = client.request("POST", "/echo-size", key, std::string(16385, 'a'));
    expectGenericError(over, 413, "Payload Too Large");
    EXPECT_EQ(over.header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(BodyLimit, AppliesToEveryRouteButOnlyWhenARouteRuns) {
    const std::string big(20000, 'b');
    {
        auto client = server.client();
        expectGenericError(client.request("POST", "/ignores-body", key, big), 413,
                           "Payload Too Large");
    }
    {
        // A middleware that answers first never sees the body limit.
        auto client = server.client();
        auto denied = client.request("POST", "/echo-size", {}, big);
        EXPECT_EQ(denied.status, 401u);
        EXPECT_EQ(denied.json(), (boost::json::value{{"denied", true}}));
    }
    {
        // Nor does a request that matches no route.
        auto client = server.client();
        expectGenericError(client.request("POST", "/nowhere", key, big), 404, "Not Found");
    }
}

TEST_F(BodyLimit, ChunkedBodiesAreCountedAfterDecoding) {
    auto chunked = [](const std::string& payload) {
        std::string text;
        for (std::size_t at = 0; at < payload.size(); at += 4000) {
            const auto piece = payload.substr(at, 4000);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            text += size + piece + "\r\n";
        }
        return text + "0\r\n\r\n";
    };
    HeaderList headers = key;
    headers.emplace_back("Transfer-Encoding", "chunked");
    {
        auto client = server.client();
        auto small =
            client.request("POST", "/echo-size", headers, chunked(std::string(10000, 'c')));
        EXPECT_EQ(small.status, 200u);
        EXPECT_EQ(small.json().at("size").as_int64(), 10000);
    }
    {
        auto client = server.client();
        expectGenericError(
            client.request("POST", "/echo-size", headers, chunked(std::string(20000, 'c'))), 413,
            "Payload Too Large");
    }
}

TEST_F(BodyLimit, ExpectContinueGetsAnInterimAnswer) {
    auto client = server.client();
    HeaderList headers = key;
    headers.emplace_back("Expect", "100-continue");
    headers.emplace_back("Content-Length", "5");
    client.send("POST", "/echo-size", headers);
    // Beast's parser hands back the interim answer as a message of its own.
    EXPECT_EQ(client.read().status, 100u);
    client.sendRaw("hello");
    auto answer = client.read();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json().at("size").as_int64(), 5);
}

// A chunked body's size lines, extensions and trailer must fit in the connection's read
// buffer; one that never ends is answered 413 and closed instead of being buffered whole.
TEST_F(BodyLimit, ChunkLinesAndTrailersThatNeverEndAre413) {
    const std::string endless(64 * 1024, 'e');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"chunk extension", "1;ext=" + endless},
        {"leading zeros of a chunk size", std::string(64 * 1024, '0')},
        {"trailer", "1\r\na\r\n0\r\nX-Trailer: " + endless},
    };
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        auto client = server.client();
        client.sendRaw("POST /echo-size HTTP/1.1\r\nHost: a\r\nX-Test-Key: open\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" +
                       body);
        expectGenericError(client.read(), 413, "Payload Too Large");
        EXPECT_TRUE(client.closedByServer());
    }
}

// RFC 9112 framing that Beast's parser lets through: refused with 400 (501 for a coding we
// cannot undo) and closed, so that nothing after it is read as another request.
TEST(HttpFramework, UntrustworthyFramingIsRefusedAndClosed) {
    TestServer server;
    server.app.get("/x", [](Request&) { return ok(); });
    server.app.post("/x", [](Request& request) { return ok({{"body", request.body()}}); });
    server.start();
    const std::string next = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        std::string what, raw;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"last coding not chunked",
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 400},
        {"chunked not last",
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next, 400},
        {"chunked twice",
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"Transfer-Encoding with Content-Length",
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "0\r\n\r\n",
         400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"a coding we do not decode",
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = server.client();
        client.sendRaw(c.raw);
        const auto answer = client.read();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer());
    }
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"coding name in any case, with parameters",
         "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
         "Chunked;q=1\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"HTTP/1.0 needs no Host", "GET /x HTTP/1.0\r\n\r\n"},
        {"absolute-form target", "GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& [what, raw] : accepted) {
        SCOPED_TRACE(what);
        auto client = server.client();
        client.sendRaw(raw);
        EXPECT_EQ(client.read().status, 200u);
    }
}

TEST(HttpFramework, AcceptingWithoutDescriptorsBacksOffQuietlyAndRecovers) {
    TestServer server;
    server.app.get("/x", [](Request&) { return ok(); });
    server.start();
    // One request served first: the sanitizers check each dynamic type once, on its first use,
    // and need descriptors for that, which the window below leaves none of.
    EXPECT_EQ(server.client().request("GET", "/x").status, 200u);
    ::testing::internal::CaptureStdout();
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Connected before the limit drops: they wait in the listening socket's queue while every
    // accept fails with EMFILE.
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(std::make_unique<HttpTestClient>(server.port));
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++open;
    }
    // The count included the listing's own descriptor, closed by now: none is left over, so
    // not one connection can be accepted (nor an idle one closed to make room).
    rlimit tight = original;
    tight.rlim_cur = open - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<unsigned> statuses;
    for (auto& client : clients) {
        try {
            statuses.push_back(client->request("GET", "/x").status);
        } catch (const std::exception&) {
            statuses.push_back(0);
        }
    }
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(statuses, std::vector<unsigned>(clients.size(), 200u));
    std::size_t lines = 0;
    for (const char c : output)
        lines += c == '\n' ? 1 : 0;
    EXPECT_LE(lines, 4u) << output; // a line when it starts failing, one when it works again
}

TEST(HttpFramework, KeepAliveAndClose) {
    TestServer server;
    server.app.get("/x", [](Request&) { return ok(); });
    server.app.post("/echo", [](Request& request) { return ok({{"body", request.body()}}); });
    server.start();
    {
        auto client = server.client();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client.request("GET", "/x").status, 200u);
        auto last = client.request("GET", "/x", {{"Connection", "close"}});
        EXPECT_EQ(last.status, 200u);
        EXPECT_EQ(last.header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer());
    }
    {
        auto client = server.client();
        client.send("GET", "/x", {}, std::nullopt, "1.0");
        auto answer = client.read();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.version, 10u);
        EXPECT_TRUE(client.closedByServer());
    }
    {
        // Two requests in one write are answered in order.
        auto client = server.client();
        client.sendRaw(
            "GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(client.read().status, 200u);
        EXPECT_EQ(client.read().status, 404u);
    }
    {
        // On a kept-alive connection the next request may arrive in pieces: headers split
        // mid-line, then a body that comes later than its headers.
        auto client = server.client();
        EXPECT_EQ(client.request("GET", "/x").status, 200u);
        for (const std::string piece : {"GE", "T /x HTTP/1.1\r\nHo", "st: a\r\n", "\r\n"}) {
            client.sendRaw(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(client.read().status, 200u);
        client.sendRaw("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.sendRaw("cde");
        const auto echoed = client.read();
        EXPECT_EQ(echoed.status, 200u);
        EXPECT_EQ(echoed.json(), (boost::json::value{{"body", "abcde"}})) << echoed.body;
        EXPECT_EQ(client.request("GET", "/x").status, 200u);
    }
}

// A kept-alive connection's next read waits for epoll once the last one drained the socket;
// bytes that come meanwhile must still be read: a request sent while the one before it is
// being answered, and headers longer than one read of the socket.
TEST(HttpFramework, BytesThatComeWhileARequestIsAnsweredAreRead) {
    TestServer server;
    server.app.serverConfiguration().ioThreads = 1;
    std::atomic<int> waiting{0};
    server.app.get("/slow", [&](Request&) -> http::Task<Response> {
        ++waiting;
        co_await pause(std::chrono::milliseconds(300));
        co_return ok({{"slow", true}});
    });
    server.app.get("/x", [](Request& request) {
        return ok({{"long", request.header("X-Long").value_or("").size()}});
    });
    server.start();

    auto client = server.client();
    EXPECT_EQ(client.request("GET", "/x").status, 200u); // a drained, kept-alive connection
    client.send("GET", "/slow");
    for (int i = 0; i < 500 && waiting.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting.load(), 1);
    client.send("GET", "/x"); // while /slow waits: nothing reads the socket now
    EXPECT_EQ(client.read().json(), (boost::json::value{{"slow", true}}));
    EXPECT_EQ(client.read().status, 200u);

    // Pieces that come while the last answer is still being written, and headers of 6000
    // bytes (more than one read takes) in pieces that each fill more than a read.
    const std::string longValue(6000, 'v');
    for (int round = 0; round < 3; ++round) {
        client.sendRaw("GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + longValue.substr(0, 4500));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        client.sendRaw(longValue.substr(4500) + "\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(client.read().json(), (boost::json::value{{"long", 6000}}));
        EXPECT_EQ(client.read().json(), (boost::json::value{{"long", 0}}));
    }
}

TEST(HttpFramework, MalformedRequestsAre400AndClosed) {
    TestServer server;
    server.app.get("/x", [](Request&) { return ok(); });
    server.start();
    for (const std::string& raw : {
             std::string("GARBAGE\r\n\r\n"),
             std::string("GET /x HTTP/9.9\r\nHost: a\r\n\r\n"),
             std::string("GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n"),
             std::string("POST /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n"),
         }) {
        SCOPED_TRACE(raw);
        auto client = server.client();
        client.sendRaw(raw);
        expectGenericError(client.read(), 400, "Bad Request");
        EXPECT_TRUE(client.closedByServer());
    }
    {
        auto client = server.client();
        client.sendRaw("GET /x HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n");
        expectGenericError(client.read(), 431, "Request Header Fields Too Large");
    }
}

TEST(HttpFramework, SlowAndIdleClientsAreDisconnected) {
    TestServer server;
    server.app.serverConfiguration().headerTimeout = std::chrono::milliseconds(300);
    server.app.serverConfiguration().idleTimeout = std::chrono::milliseconds(300);
    server.app.serverConfiguration().bodyTimeout = std::chrono::milliseconds(300);
    server.app.post("/x", [](Request& request) { return ok({{"n", request.body().size()}}); });
    server.start();
    {
        auto client = server.client();
        client.sendRaw("GET /x HTTP/1.1\r\nHo"); // headers never finish
        EXPECT_TRUE(client.closedByServer());
    }
    {
        auto client = server.client();
        client.send("POST", "/x", {{"Content-Length", "10"}});
        client.sendRaw("12345"); // body never finishes
        EXPECT_TRUE(client.closedByServer());
    }
    {
        auto client = server.client();
        EXPECT_EQ(client.request("POST", "/x", {}, std::string("abc")).status, 200u);
        EXPECT_TRUE(client.closedByServer()); // idle keep-alive connection
    }
}

// At the connection limit a new connection takes the place of the one that has waited longest
// for a request; when every connection is busy, the new one is closed.
TEST(HttpFramework, AtTheConnectionLimitTheLongestIdleConnectionMakesRoom) {
    TestServer server;
    server.app.serverConfiguration().maxConnections = 2;
    server.app.serverConfiguration().ioThreads = 1; // eviction looks at one thread's connections
    std::atomic<int> blocked{0};
    server.app.get("/x", [](Request&) { return ok(); });
    server.app.get("/block", [&](Request&) -> http::Task<Response> {
        ++blocked;
        co_await pause(std::chrono::seconds(2));
        co_return ok();
    });
    server.start();

    auto first = server.client();
    EXPECT_EQ(first.request("GET", "/x").status, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = server.client();
    EXPECT_EQ(second.request("GET", "/x").status, 200u);
    auto third = server.client();
    EXPECT_EQ(third.request("GET", "/x").status, 200u);
    EXPECT_TRUE(first.closedByServer()) << "the longest idle connection is closed";
    EXPECT_EQ(second.request("GET", "/x").status, 200u);

    // Both slots busy in a handler: nothing to evict, a new connection is closed.
    second.send("GET", "/block");
    third.send("GET", "/block");
    for (int i = 0; i < 500 && blocked.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(blocked.load(), 2);
    auto fourth = server.client();
    EXPECT_TRUE(fourth.closedByServer());
    EXPECT_EQ(second.read().status, 200u);
    EXPECT_EQ(third.read().status, 200u);
}

TEST(HttpFramework, OneClientCannotHoldEverySlot) {
    TestServer server;
    server.app.serverConfiguration().maxConnectionsPerClient = 2;
    server.app.get("/x", [](Request&) { return ok(); });
    server.start();
    auto first = server.client();
    auto second = server.client();
    EXPECT_EQ(first.request("GET", "/x").status, 200u);
    EXPECT_EQ(second.request("GET", "/x").status, 200u);
    auto third = server.client();
    EXPECT_TRUE(third.closedByServer());
    auto other = server.clientFrom("127.0.0.2");
    EXPECT_EQ(other.request("GET", "/x").status, 200u);
    // The client's count goes down when one of its connections ends.
    first.request("GET", "/x", {{"Connection", "close"}});
    ASSERT_TRUE(first.closedByServer());
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        try {
            auto again = server.client();
            served = again.request("GET", "/x").status == 200u;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(served);
}

TEST(HttpFramework, WaitingHandlersDoNotHoldUpOtherConnections) {
    TestServer server;
    // One I/O thread: if a waiting handler held its thread, it would stall every connection.
    server.app.serverConfiguration().ioThreads = 1;
    std::atomic<int> waiting{0};
    std::atomic<int> done{0};
    server.app.get("/slow", [&](Request&) -> http::Task<Response> {
        ++waiting;
        co_await pause(std::chrono::seconds(3));
        ++done;
        co_return ok({{"slow", true}});
    });
    server.app.get("/fast", [](Request&) { return ok(); });
    server.start();

    std::deque<HttpTestClient> slowClients;
    for (int i = 0; i < 3; ++i) {
        slowClients.emplace_back(server.port);
        slowClients.back().send("GET", "/slow");
    }
    for (int i = 0; i < 500 && waiting.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting.load(), 3);

    auto fast = server.client();
    EXPECT_EQ(fast.request("GET", "/fast").status, 200u);
    EXPECT_EQ(done.load(), 0); // the slow handlers were all still waiting meanwhile
    for (auto& client : slowClients)
        EXPECT_EQ(client.read().json(), (boost::json::value{{"slow", true}}));
}

// Clients that connect one after another while the others stay connected are shared evenly
// among the I/O threads, whichever thread happens to accept them: no thread serves more than
// two connections more than another.
TEST(HttpFramework, ConnectionsAreSharedEvenlyAmongTheThreads) {
    TestServer server;
    server.app.serverConfiguration().ioThreads = 3;
    std::mutex mutex;
    std::map<std::thread::id, int> served; // connections per thread
    server.app.get("/where", [&](Request&) {
        std::lock_guard lock(mutex);
        ++served[std::this_thread::get_id()];
        return ok();
    });
    server.start();

    std::deque<HttpTestClient> clients; // all kept open
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(server.port);
        ASSERT_EQ(clients.back().request("GET", "/where").status, 200u);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(served.size(), 3u);
    for (const auto& [thread, connections] : served) {
        EXPECT_GE(connections, 3);
        EXPECT_LE(connections, 5);
    }
}

TEST(HttpFramework, AMiddlewareThatWaitsHoldsUpOnlyItsOwnRequests) {
    // One I/O thread, and a middleware that waits for some paths (as the password guard does
    // while a key is derived): the public request below must not wait behind them.
    TestServer server;
    server.app.serverConfiguration().ioThreads = 1;
    struct Gate : Middleware {
        http::Task<Response> respond(Request& request, Next next) override {
            if (request.path().starts_with("/guarded")) {
                ++waiting;
                co_await pause(std::chrono::seconds(3));
                ++passed;
            }
            co_return co_await next(request);
        }
        std::atomic<int> waiting{0};
        std::atomic<int> passed{0};
    };
    auto gate = std::make_shared<Gate>();
    server.app.middleware().use(gate);
    server.app.get("/guarded/x", [](Request&) { return ok({{"guarded", true}}); });
    server.app.get("/public", [](Request&) { return ok(); });
    server.start();

    std::deque<HttpTestClient> guarded;
    for (const auto* target : {"/guarded/x", "//guarded//x/", "/guarded/unknown"}) {
        guarded.emplace_back(server.port);
        guarded.back().send("GET", target);
    }
    for (int i = 0; i < 500 && gate->waiting.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gate->waiting.load(), 3);
    auto client = server.client();
    EXPECT_EQ(client.request("GET", "/public").status, 200u);
    EXPECT_EQ(client.request("GET", "/nowhere").status, 404u);
    EXPECT_EQ(gate->passed.load(), 0); // the guarded requests were all still waiting meanwhile
    EXPECT_EQ(guarded[0].read().json(), (boost::json::value{{"guarded", true}}));
    EXPECT_EQ(guarded[1].read().json(), (boost::json::value{{"guarded", true}}));
    EXPECT_EQ(guarded[2].read().status, 404u);
}

TEST(HttpFramework, StartFailsReadablyWhenThePortIsTaken) {
    TestServer first;
    first.app.get("/x", [](Request&) { return ok(); });
    first.start();

    http::Application second(http::Environment("testing"));
    second.serverConfiguration().hostname = "127.0.0.1";
    second.serverConfiguration().port = first.port;
    second.serverConfiguration().notifySystemd = false;
    auto started = second.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), std::errc::address_in_use);
    EXPECT_EQ(started.error().message(), "Address already in use");
    EXPECT_FALSE(second.isRunning());
    second.shutdown();
    EXPECT_TRUE(second.didShutdown());
}

TEST(HttpFramework, CommandLinePortOverridesTheConfiguration) {
    const char* argv[] = {"orv-daemon", "serve", "--hostname", "127.0.0.1", "--port", "0"};
    auto environment = http::Environment::detect(6, argv);
    ASSERT_TRUE(environment.has_value());
    http::Application app(std::move(*environment));
    app.serverConfiguration().hostname = "203.0.113.1"; // not ours: binding it would fail
    app.serverConfiguration().port = 1;
    app.serverConfiguration().notifySystemd = false;
    app.get("/x", [](Request&) { return ok(); });
    auto started = app.start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(app.localPort().has_value());
    HttpTestClient client(*app.localPort());
    EXPECT_EQ(client.request("GET", "/x").status, 200u);
}

TEST(HttpFramework, ShutdownClosesConnectionsAndDropsWaitingRequests) {
    TestServer server;
    server.app.get("/x", [](Request&) { return ok(); });
    server.app.get("/forever", [](Request&) -> http::Task<Response> {
        co_await pause(std::chrono::hours(1));
        co_return ok();
    });
    server.start();
    auto client = server.client();
    EXPECT_EQ(client.request("GET", "/x").status, 200u);
    auto waiting = server.client();
    waiting.send("GET", "/forever");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    server.app.shutdown();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(waiting.closedByServer());
    EXPECT_FALSE(server.app.localPort().has_value());
}

} // namespace
} // namespace orv::test

namespace orv::test {
namespace {

TEST(HttpRequest, PathNormalisationAndJsonBodies) {
    http::Application app(http::Environment("testing"));
    auto make = [&](std::string_view target, std::optional<std::string> contentType,
                    std::string body) {
        http::RawRequest message(http::Method::post, target, 11);
        if (contentType)
            message.set(boost::beast::http::field::content_type, *contentType);
        message.body() = std::move(body);
        return http::Request(app, std::move(message));
    };

    for (const auto& [target, path] : std::vector<std::pair<std::string, std::string>>{
             {"/info/status", "/info/status"},
             {"/info//status/", "/info/status"},
             {"//info/status?x=/a/b#frag", "/info/status"},
             {"", "/"},
             {"/", "/"},
             {"/%63ontrol/lock", "/%63ontrol/lock"}, // no percent-decoding
             {"*", "/*"},
         }) {
        EXPECT_EQ(make(target, std::nullopt, "").path(), path) << target;
    }

    const std::string json = R"({"duration": 5})";
    struct Case {
        std::optional<std::string> contentType;
        std::string body;
        bool decodes;
    };
    const std::vector<Case> cases{
        {"application/json", json, true},
        {"application/json; charset=utf-8", json, true},
        {"Application/JSON", json, true},
        {"application/vnd.orv+json", json, true},
        {std::nullopt, json, false},
        {"text/plain", json, false},
        {"application/jsonx", json, false},
        {"application/x-www-form-urlencoded", "duration=5", false},
        {"application/json", "", false},
        {"application/json", "{not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType.value_or("<none>") + " | " + c.body);
        const auto request = make("/x", c.contentType, c.body);
        EXPECT_EQ(request.jsonBody().has_value(), c.decodes);
    }
    const auto tooLarge = http::Request(app, http::RawRequest(http::Method::post, "/x", 11), true);
    try {
        (void)tooLarge.jsonBody();
        ADD_FAILURE() << "no error for a body over the limit";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), Status::payload_too_large);
        EXPECT_EQ(error.reason(), "Payload Too Large");
    }
}

} // namespace
} // namespace orv::test
