// TLS and plain HTTP on the one port of the in-process server, with OpenSSL's own client: the
// first bytes decide, both run the same routes, a handshake that stalls meets the deadline, a
// new certificate is taken by new connections only, and the protocol is what the daemon
// promises (TLS 1.2 and 1.3, AEAD only, X25519 and P-256, resumption, no renegotiation).
// ORV_TLS=required's middleware over plain HTTP and over TLS.
#include "TemporaryDirectory.hpp"
#include "TestServer.hpp"

#include "core/BrowserGuardMiddleware.hpp"
#include "tls/MachineCredentials.hpp"
#include "tls/TlsIdentity.hpp"
#include "tls/TransportSecurityMiddleware.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/json/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::test {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A machine CA and its certificate for 127.0.0.1 and localhost, made in a directory of the
// test's.
struct Credentials {
    TemporaryDirectory directory;
    tls::MachineCredentials machine{directory / "tls"};
    std::shared_ptr<boost::asio::ssl::context> context;

    Credentials() {
        machine.refresh("localhost", {ip::make_address("127.0.0.1")}, tls::Clock::now());
        context = tls::makeServerContext(machine.chain(), machine.certificateKey());
    }
    X509* authority() const { return machine.authority(); }
};

// A blocking TCP connection to 127.0.0.1 with every wait bounded.
int connectTo(std::uint16_t port, const char* source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection within `within` (end of file or a reset).
bool closedByServer(int fd, std::chrono::milliseconds within) {
    timeval timeout{static_cast<time_t>(within.count() / 1000),
                    static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false; // timed out
    }
}

// A whole ClientHello as OpenSSL's client sends it first.
std::string clientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl); // writes the ClientHello into `out` and wants to read
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(length));
    SSL_free(ssl);
    SSL_CTX_free(context);
    ERR_clear_error();
    return hello;
}

struct ParsedAnswer {
    unsigned status = 0;
    std::string body;
    std::string location;
    bool keepAlive = false;
};

ParsedAnswer parse(const std::string& raw, bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    if (!parser.is_done())
        return {};
    const auto& message = parser.get();
    const auto location = message.find(boost::beast::http::field::location);
    return {message.result_int(), message.body(),
            location == message.end() ? "" : std::string(location->value()), message.keep_alive()};
}

// OpenSSL's client over one connection.
class TlsClient {
public:
    struct Options {
        X509* trust = nullptr; // verify the server up to this CA; nothing checked without it
        int maxVersion = 0;    // e.g. TLS1_1_VERSION
        const char* ciphers = nullptr;
        const char* groups = nullptr;
        SSL_SESSION* session = nullptr; // to resume
        const char* source = "127.0.0.1";
    };

    TlsClient(std::uint16_t port, Options options) {
        context_ = SSL_CTX_new(TLS_client_method());
        // Permissive on our side, so that a refusal can only come from the server.
        SSL_CTX_set_security_level(context_, 0);
        SSL_CTX_set_min_proto_version(context_, 0);
        if (options.maxVersion)
            SSL_CTX_set_max_proto_version(context_, options.maxVersion);
        if (options.ciphers)
            SSL_CTX_set_cipher_list(context_, options.ciphers);
        if (options.groups)
            SSL_CTX_set1_groups_list(context_, options.groups);
        if (options.trust) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), options.trust);
            SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        }
        fd_ = connectTo(port, options.source);
        ssl_ = SSL_new(context_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        if (options.session)
            SSL_set_session(ssl_, options.session);
        SSL_set_fd(ssl_, fd_);
        handshaken_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
        ERR_clear_error();
    }
    ~TlsClient() {
        // A connection that ends without close_notify makes its session unusable for resumption.
        if (handshaken_)
            SSL_shutdown(ssl_);
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool handshaken() const { return handshaken_; }
    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }

    // Sends `raw` and reads one answer.
    ParsedAnswer request(const std::string& raw, bool head = false) {
        if (!handshaken_ || SSL_write(ssl_, raw.data(), static_cast<int>(raw.size())) <= 0)
            return {};
        std::string received;
        char buffer[16384];
        for (;;) {
            auto answer = parse(received, head);
            if (answer.status != 0)
                return answer;
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0)
                return {};
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ParsedAnswer get(const std::string& target, const std::string& extra = "") {
        return request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool handshaken_ = false;
};

// The server with TLS: the context in force can be replaced (or taken away) by the test.
class HttpOverTls : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenSSL writes to the socket with send(): a connection the server closed must not end
        // the test.
        std::signal(SIGPIPE, SIG_IGN);
        current = credentials.context;
        auto& configuration = server.app.serverConfiguration();
        configuration.tlsContext = [this] {
            std::lock_guard lock(mutex);
            return current;
        };
        configuration.headerTimeout = 800ms;
        server.app.get("/who", [](http::Request& request) {
            return http::Response::json(http::Status::ok,
                                        boost::json::object{{"secure", request.isSecure()}});
        });
        server.app.post("/length", [](http::Request& request) {
            return http::Response::json(http::Status::ok,
                                        boost::json::object{{"length", request.body().size()}});
        });
    }
    void use(std::shared_ptr<boost::asio::ssl::context> context) {
        std::lock_guard lock(mutex);
        current = std::move(context);
    }

    Credentials credentials;
    TestServer server;
    std::mutex mutex;
    std::shared_ptr<boost::asio::ssl::context> current;
};

TEST_F(HttpOverTls, BothRunTheSameRoutesAndTlsKeepsTheConnection) {
    server.start();
    auto plain = server.client();
    const auto answer = plain.request("GET", "/who");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"secure":false})");

    TlsClient client(server.port, {.trust = credentials.authority()});
    ASSERT_TRUE(client.handshaken());
    EXPECT_STREQ(SSL_get_version(client.ssl()), "TLSv1.3");
    for (int i = 0; i < 3; ++i) {
        const auto who = client.get("/who");
        EXPECT_EQ(who.status, 200u);
        EXPECT_EQ(who.body, R"({"secure":true})");
        EXPECT_TRUE(who.keepAlive);
    }
    const std::string body(5000, 'x');
    const auto posted = client.request("POST /length HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" +
                                       body);
    EXPECT_EQ(posted.body, R"({"length":5000})");
    const auto head = client.request("HEAD /who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    const auto missing = client.get("/nothing/here");
    EXPECT_EQ(missing.status, 404u);
    const auto last = client.get("/who", "Connection: close\r\n");
    EXPECT_EQ(last.status, 200u);
    EXPECT_FALSE(last.keepAlive);
    EXPECT_TRUE(closedByServer(client.fd(), 10s));
}

TEST_F(HttpOverTls, FirstBytesDecideAndAStalledStartMeetsTheHeaderDeadline) {
    server.start();
    // A plain request that arrives one byte at a time is still plain HTTP.
    {
        const int fd = connectTo(server.port);
        const std::string request = "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (const char c : request) {
            ::send(fd, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(2ms);
        }
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(parse(std::string(buffer, static_cast<std::size_t>(n))).body,
                  R"({"secure":false})");
        ::close(fd);
    }
    // A handshake record's first bytes that never go on: closed at the deadline.
    {
        const int fd = connectTo(server.port);
        ::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL);
        const auto sent = Clock::now();
        EXPECT_TRUE(closedByServer(fd, 10s));
        EXPECT_LT(Clock::now() - sent, 8s);
        ::close(fd);
    }
    // A whole ClientHello, then silence in the middle of the handshake: closed as well.
    {
        const auto hello = clientHello();
        const int fd = connectTo(server.port);
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closedByServer(fd, 10s));
        ::close(fd);
    }
    // A first byte of 0x16 that is no ClientHello: plain HTTP, which refuses it (a 400, or a
    // quiet close when the parser took every byte); never a TLS alert.
    {
        const int fd = connectTo(server.port);
        const std::string_view lookAlike = "\x16\x03\x01\x00\x05hello\r\n\r\n";
        ::send(fd, lookAlike.data(), lookAlike.size(), MSG_NOSIGNAL);
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GE(n, 0);
        if (n > 0) {
            EXPECT_EQ(parse(std::string(buffer, static_cast<std::size_t>(n))).status, 400u);
        }
        ::close(fd);
    }
}

TEST_F(HttpOverTls, NewConnectionsTakeANewCertificateAndOpenOnesKeepTheirs) {
    server.start();
    TlsClient before(server.port, {.trust = credentials.authority()});
    ASSERT_TRUE(before.handshaken());
    EXPECT_EQ(before.get("/who").status, 200u);

    Credentials other;
    use(other.context);
    EXPECT_FALSE(TlsClient(server.port, {.trust = credentials.authority()}).handshaken());
    TlsClient after(server.port, {.trust = other.authority()});
    ASSERT_TRUE(after.handshaken());
    EXPECT_EQ(after.get("/who").status, 200u);
    // The connection opened before goes on with what it began with.
    EXPECT_EQ(before.get("/who").body, R"({"secure":true})");

    // No certificate at all: TLS connections are closed, plain HTTP goes on.
    use(nullptr);
    EXPECT_FALSE(TlsClient(server.port, {}).handshaken());
    EXPECT_EQ(server.client().request("GET", "/who").status, 200u);
}

TEST_F(HttpOverTls, ProtocolIsTls12Or13WithAeadAndModernGroupsAndResumes) {
    server.start();
    struct Case {
        const char* what;
        TlsClient::Options options;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.3", {}, true},
        {"TLS 1.2 with AES-GCM", {.maxVersion = TLS1_2_VERSION}, true},
        {"TLS 1.2 with ChaCha20-Poly1305",
         {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
         true},
        {"TLS 1.1", {.maxVersion = TLS1_1_VERSION, .ciphers = "ALL:@SECLEVEL=0"}, false},
        {"TLS 1.0", {.maxVersion = TLS1_VERSION, .ciphers = "ALL:@SECLEVEL=0"}, false},
        {"TLS 1.2 with AES-CBC only",
         {.maxVersion = TLS1_2_VERSION,
          .ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"},
         false},
        {"TLS 1.2 without forward secrecy",
         {.maxVersion = TLS1_2_VERSION, .ciphers = "AES128-GCM-SHA256"},
         false},
        {"X25519 only", {.groups = "X25519"}, true},
        {"P-256 only", {.groups = "P-256"}, true},
        {"P-384 only", {.groups = "P-384"}, false},
        {"TLS 1.2 with P-521 only", {.maxVersion = TLS1_2_VERSION, .groups = "P-521"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsClient client(server.port, c.options);
        EXPECT_EQ(client.handshaken(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(client.get("/who").status, 200u);
        }
    }

    // A session ticket from one connection resumes the next handshake, in both versions.
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        SSL_SESSION* session = nullptr;
        {
            TlsClient first(server.port, {.trust = credentials.authority(), .maxVersion = version});
            ASSERT_TRUE(first.handshaken());
            EXPECT_EQ(first.get("/who").status, 200u); // the ticket comes after the handshake
            session = SSL_get1_session(first.ssl());
        }
        TlsClient second(
            server.port,
            {.trust = credentials.authority(), .maxVersion = version, .session = session});
        ASSERT_TRUE(second.handshaken());
        EXPECT_EQ(SSL_session_reused(second.ssl()), 1);
        EXPECT_EQ(second.get("/who").status, 200u);
        SSL_SESSION_free(session);
    }

    // Renegotiation asked for by the client is refused; the connection stays as it was.
    TlsClient renegotiating(server.port, {.maxVersion = TLS1_2_VERSION});
    ASSERT_TRUE(renegotiating.handshaken());
    ASSERT_EQ(SSL_renegotiate(renegotiating.ssl()), 1);
    SSL_do_handshake(renegotiating.ssl());
    const auto after = renegotiating.get("/who");
    EXPECT_TRUE(after.status == 0 || SSL_renegotiate_pending(renegotiating.ssl()) == 1)
        << "the server renegotiated";
    ERR_clear_error();
}

TEST_F(HttpOverTls, TlsConnectionsCountAgainstTheConnectionLimits) {
    server.app.serverConfiguration().maxConnectionsPerClient = 2;
    server.start();
    TlsClient first(server.port, {.source = "127.0.0.3"});
    TlsClient second(server.port, {.source = "127.0.0.3"});
    ASSERT_TRUE(first.handshaken());
    ASSERT_TRUE(second.handshaken());
    EXPECT_FALSE(TlsClient(server.port, {.source = "127.0.0.3"}).handshaken());
    EXPECT_TRUE(TlsClient(server.port, {.source = "127.0.0.4"}).handshaken());
    EXPECT_EQ(first.get("/who").status, 200u);
}

// A handshake left half done holds a place like a half-sent request: it gives way to a new
// client at the limit, and has the shorter deadline while the server is nearly full.
TEST_F(HttpOverTls, StalledHandshakesGiveWayAndMeetThePressureDeadlineLikeHalfSentRequests) {
    auto& configuration = server.app.serverConfiguration();
    configuration.maxConnections = 4;
    configuration.ioThreads = 1; // one registry sees every connection
    configuration.headerTimeout = 60s;
    configuration.pressureRequestTimeout = 500ms;
    server.start();
    const auto hello = clientHello();
    // Connections from `source` that send a ClientHello (or only a record's first bytes,
    // before TLS and plain HTTP are told apart) and nothing more.
    const auto stall = [&](const char* source, int count) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(server.port, source);
            if (i % 2 == 0)
                ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            else
                ::send(fd, "\x16\x03", 2, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(200ms); // accepted and waiting
        return fds;
    };
    const auto closeAll = [](std::vector<int>& fds) {
        for (const int fd : fds)
            ::close(fd);
        fds.clear();
    };

    // Three of four is not yet pressure: they wait for the header deadline.
    auto calm = stall("127.0.0.5", 3);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(closedByServer(calm.front(), 300ms)) << "closed early without pressure";
    // The fourth makes it pressure: every stalled one has 500 ms from its acceptance.
    auto fourth = stall("127.0.0.5", 1);
    for (const int fd : calm)
        EXPECT_TRUE(closedByServer(fd, 20s)) << "a stalled handshake kept its place";
    closeAll(calm);
    closeAll(fourth);
    std::this_thread::sleep_for(300ms);

    // At the limit a new client's handshake takes the place of one of the stalled ones.
    auto full = stall("127.0.0.6", 4);
    TlsClient newcomer(server.port, {.trust = credentials.authority(), .source = "127.0.0.7"});
    ASSERT_TRUE(newcomer.handshaken());
    EXPECT_EQ(newcomer.get("/who").body, R"({"secure":true})");
    closeAll(full);
}

// The browser rule knows which scheme the request came by: over TLS the page's own origin is
// https://host:port, and the plain page of the same host is another origin.
TEST_F(HttpOverTls, TheBrowserRuleTakesTheOriginOfTheSchemeItCameBy) {
    constexpr std::uint16_t daemonPort = 5154; // what Host and Origin name
    server.app.middleware().use<BrowserGuardMiddleware>(
        std::make_shared<const BrowserRequestPolicy>(daemonPort, std::vector<WebOrigin>{}, nullptr),
        nullptr);
    server.app.get("/control/info",
                   [](http::Request&) { return http::Response(http::Status::ok); });
    server.start();
    const std::string host = "Host: 127.0.0.1:5154\r\nSec-Fetch-Site: same-origin\r\n";
    struct Case {
        bool secure;
        const char* origin;
        unsigned status;
    };
    const Case cases[] = {
        {true, "https://127.0.0.1:5154", 200},
        {true, "http://127.0.0.1:5154", 403},
        {false, "http://127.0.0.1:5154", 200},
        {false, "https://127.0.0.1:5154", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.secure ? "over TLS, " : "plain, ") + c.origin);
        const std::string raw =
            "GET /control/info HTTP/1.1\r\n" + host + "Origin: " + c.origin + "\r\n\r\n";
        if (c.secure) {
            TlsClient client(server.port, {});
            EXPECT_EQ(client.request(raw).status, c.status);
        } else {
            auto client = server.client();
            client.sendRaw(raw);
            EXPECT_EQ(client.read().status, c.status);
        }
    }
}

// ORV_TLS=required: plain HTTP is refused for /control before anything looks at it, the page
// moves to HTTPS, and /info and /ca.crt stay.
TEST_F(HttpOverTls, RequiredModeRefusesPlainControlAndRedirectsThePage) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    server.app.middleware().use<tls::TransportSecurityMiddleware>([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    // Counts what gets past it (the password guard would sit here).
    std::atomic<int> reached{0};
    struct Counter : http::Middleware {
        explicit Counter(std::atomic<int>& count) : count(count) {}
        http::Task<http::Response> respond(http::Request& request, http::Next next) override {
            ++count;
            co_return co_await next(request);
        }
        std::atomic<int>& count;
    };
    server.app.middleware().use<Counter>(reached);
    for (const char* path : {"/", "/ui/app.js", "/info/status", "/ca.crt", "/control/lock"})
        server.app.get(path, [](http::Request&) { return http::Response(http::Status::ok); });
    server.app.post("/control/lock",
                    [](http::Request&) { return http::Response(http::Status::ok); });
    server.start();

    struct Case {
        const char* raw;
        unsigned status;
        const char* location;
        bool passes;
    };
    const Case cases[] = {
        {"POST /control/lock HTTP/1.1\r\nHost: desk.local:5154\r\nAuthorization: Bearer x\r\n"
         "Content-Length: 0\r\n\r\n",
         403, "", false},
        {"GET /control/info HTTP/1.1\r\nHost: desk.local:5154\r\n\r\n", 403, "", false},
        {"GET / HTTP/1.1\r\nHost: desk.local:5154\r\n\r\n", 308, "https://desk.local:5154/", false},
        {"HEAD /ui/app.js?v=2 HTTP/1.1\r\nHost: [fe80::1]:5154\r\n\r\n", 308,
         "https://[fe80::1]:5154/ui/app.js?v=2", false},
        {"GET / HTTP/1.0\r\n\r\n", 400, "", false},
        {"GET / HTTP/1.1\r\nHost: evil/x@y\r\n\r\n", 400, "", false},
        {"GET /info/status HTTP/1.1\r\nHost: desk.local:5154\r\n\r\n", 200, "", true},
        {"GET /ca.crt HTTP/1.1\r\nHost: desk.local:5154\r\n\r\n", 200, "", true},
        {"POST /other HTTP/1.1\r\nHost: desk.local:5154\r\nContent-Length: 0\r\n\r\n", 404, "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const int before = reached.load();
        auto client = server.client();
        client.sendRaw(c.raw);
        const auto answer = client.read(std::string_view(c.raw).starts_with("HEAD"));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Location"), c.location);
        if (c.status == 403) {
            EXPECT_EQ(answer.body, R"({"error":true,"reason":"Forbidden"})");
        }
        EXPECT_EQ(reached.load() - before, c.passes ? 1 : 0);
    }
    // A body announced with "Expect: 100-continue" is refused before it is sent.
    {
        auto client = server.client();
        client.sendRaw("POST /control/lock HTTP/1.1\r\nHost: desk.local:5154\r\n"
                       "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n");
        EXPECT_EQ(client.read().status, 403u);
    }
    {
        std::lock_guard lock(linesMutex);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().starts_with(
            "Refused plain HTTP request POST /control/lock from [IPv4]127.0.0.1:"))
            << lines.front();
        EXPECT_TRUE(lines.front().ends_with(": HTTPS is required (ORV_TLS=required)"));
    }
    // Over TLS it stays out of the way.
    TlsClient client(server.port, {});
    const int before = reached.load();
    EXPECT_EQ(client
                  .request("POST /control/lock HTTP/1.1\r\nHost: desk.local:5154\r\n"
                           "Content-Length: 0\r\n\r\n")
                  .status,
              200u);
    EXPECT_EQ(client.get("/").status, 200u);
    EXPECT_EQ(reached.load() - before, 2);
}

} // namespace
} // namespace orv::test
