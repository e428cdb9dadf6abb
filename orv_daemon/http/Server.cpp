#include "http/Server.hpp"

#include "http/Application.hpp"
#include "http/ClientGroup.hpp"
#include "http/ConnectionRegistry.hpp"
#include "http/FrameworkMiddleware.hpp"
#include "http/RequestFraming.hpp"
#include "http/StreamSocket.hpp"

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class Connection;

// Sockets bound to their io_context's own executor type (no type-erased executor per
// operation).
using Executor = net::io_context::executor_type;
using Socket = BasicStreamSocket<Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
// A TLS connection: the same socket, with OpenSSL in between.
using TlsStream = net::ssl::stream<Socket&>;
using Clock = std::chrono::steady_clock;

// What connections share with the server. Held by shared pointer so that a connection whose
// last handler is destroyed late (after the server object) still finds it.
struct SharedState {
    Application* application = nullptr;
    ServerConfiguration configuration;
    // Its limit: configuration.maxConnections, lowered to what the descriptor limit leaves.
    std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
    std::atomic<bool> stopping{false};
    // Accepting fails for want of descriptors (or memory); logged once per episode.
    std::atomic<bool> acceptFailing{false};
};

// Open descriptors of this process right now.
std::size_t openDescriptors() {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// Descriptors kept free for the rest of the daemon (its log, the password file, child
// processes and their pipes, connections being closed) when the connection limit is derived
// from the descriptor limit.
constexpr std::size_t reservedDescriptors = 64;

bool isQuietDisconnect(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
           ec == net::error::operation_aborted || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == net::error::broken_pipe ||
           ec == bhttp::error::partial_message;
}

// The Date header's value (IMF-fixdate) for now, rebuilt at most once a second per thread.
std::string_view httpDate() {
    struct Cache {
        std::time_t second = -1;
        char text[32] = {};
        std::size_t length = 0;
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm utc{};
        gmtime_r(&now, &utc);
        const int written =
            std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          days[utc.tm_wday % 7], utc.tm_mday, months[utc.tm_mon % 12],
                          utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cache.length = written > 0 ? static_cast<std::size_t>(written) : 0;
        cache.second = now;
    }
    return {cache.text, cache.length};
}

bool expectsContinue(const RawRequest::header_type& header) {
    if (header.version() < 11)
        return false;
    const auto it = header.find(bhttp::field::expect);
    if (it == header.end())
        return false;
    const auto value = it->value();
    return beast::iequals(value, "100-continue");
}

// One client connection, served by one coroutine on the I/O thread whose event loop accepted
// it: read a request, run its chain, write the answer, and again while the connection is kept
// alive. Its members need no lock: only that thread touches them (the server closes what is
// left after its I/O threads have stopped). Deadlines are not timers of its own: the thread's
// sweep closes a connection past its deadline, which ends its pending read or write. Its place
// in the server (slot, phase, deadline) is its ConnectionEntry, which the thread's registry
// sees.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The server counted the connection (overall and for its client) before creating it.
    Connection(std::shared_ptr<SharedState> state, Socket&& socket,
               std::optional<tcp::endpoint> endpoint, ClientGroup client)
        : state_(std::move(state)), socket_(std::move(socket)),
          entry_(state_->counts, client, [this] { close(); }),
          buffer_(readBufferLimit(state_->configuration)),
          remote_(endpoint ? endpoint->address() : boost::asio::ip::address()),
          endpoint_(std::move(endpoint)) {}

    ~Connection() {
        if (threadLoad_)
            threadLoad_->fetch_sub(1, std::memory_order_relaxed);
    }

    // Counts the connection among the open connections of the thread that is to serve it, from
    // now on until it goes.
    void countIn(std::shared_ptr<std::atomic<std::size_t>> threadLoad) {
        threadLoad_ = std::move(threadLoad);
        threadLoad_->fetch_add(1, std::memory_order_relaxed);
    }

    // Called on the connection's own I/O thread, whose registry it joins.
    void start(ConnectionRegistry& registry) {
        registry.add(std::shared_ptr<ConnectionEntry>(shared_from_this(), &entry_));
        net::co_spawn(
            socket_.get_executor(), [self = shared_from_this()] { return self->serve(); },
            net::detached);
    }

private:
    const ServerConfiguration& config() const { return state_->configuration; }
    Application& application() const { return *state_->application; }

    void expiresAfter(std::chrono::milliseconds timeout) { entry_.expiresAfter(timeout); }

    RequestContext context() {
        return RequestContext{.remoteAddress = remote_,
                              .remoteEndpoint = endpoint_,
                              .clientGone = nullptr,
                              // Asked for on this thread while the request is served, so while
                              // the connection's coroutine (which owns it) waits for its answer;
                              // a plain pointer keeps the function small (no allocation).
                              .watchHangUp = [this] { return watchForHangUp(); },
                              .checkedBeforeBody = checkedBeforeBody_,
                              .secure = tls_.has_value()};
    }

    Task<void> serve() {
        error_code ec;
        socket_.non_blocking(true, ec); // for the direct reads and writes below
        if (ec) {
            close();
            co_return;
        }
        try {
            if (!co_await begin())
                co_return;
            while (co_await serveOne()) {
            }
        } catch (const std::exception&) {
            close(); // out of memory and the like: this connection ends, the server goes on
        }
    }

    // Reads the connection's first bytes. With TLS configured, TLS and plain HTTP share the
    // port and these bytes decide: a TLS ClientHello starts the handshake (with the context in
    // force now, within a deadline as long as the header deadline); anything else stays in the
    // buffer for the plain request it begins. False when the connection ended.
    Task<bool> begin() {
        expiresAfter(config().headerTimeout);
        const auto hello = co_await readFirstBytes(static_cast<bool>(config().tlsContext));
        if (!hello)
            co_return close();
        if (!*hello)
            co_return true;
        tlsContext_ = config().tlsContext();
        if (!tlsContext_)
            co_return close();
        tls_.emplace(socket_, *tlsContext_);
        // The handshake's own deadline, as long as the header deadline.
        expiresAfter(config().headerTimeout);
        auto [handshakeError, used] =
            co_await tls_->async_handshake(net::ssl::stream_base::server, buffer_.data(), noThrow);
        if (handshakeError)
            co_return close();
        buffer_.consume(used);
        co_return true;
    }

    // Reads the first bytes into the buffer, with `detectTls` until they tell whether they
    // begin a TLS ClientHello (Beast's test, the one async_detect_ssl makes). Read directly from
    // the non-blocking socket, without a trip through the event loop when the bytes are there
    // already, as they nearly always are once a connection is accepted. Whether they begin a
    // ClientHello; no value when the connection ended first.
    Task<std::optional<bool>> readFirstBytes(bool detectTls) {
        for (;;) {
            if (buffer_.size() != 0 && !detectTls)
                co_return false;
            if (buffer_.size() != 0) {
                const boost::tribool hello = beast::detail::is_tls_client_hello(buffer_.data());
                if (!boost::indeterminate(hello))
                    co_return static_cast<bool>(hello);
            }
            error_code ec;
            const std::size_t room = readRoom();
            if (room == 0)
                co_return false; // the HTTP parser decides what this is
            const std::size_t count = socket_.read_some(buffer_.prepare(room), ec);
            if (!ec) {
                buffer_.commit(count);
                continue;
            }
            if (ec != net::error::would_block && ec != net::error::try_again)
                co_return std::nullopt;
            // A read rather than a wait for readability: the event loop keeps a read waiting
            // as it is, where every wait would re-arm the socket in epoll (a system call).
            auto [readError, read] = co_await socket_.asyncReadSome(buffer_.prepare(room), noThrow);
            if (readError)
                co_return std::nullopt;
            buffer_.commit(read);
        }
    }

    // How much one read of the socket may add to the buffer: up to 4 KiB, within its limit.
    std::size_t readRoom() const {
        return std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
    }

    // Reads one request, answers it, and tells whether the connection stays open for another.
    Task<bool> serveOne() {
        const auto headerError = co_await readHeader();
        if (headerError) {
            if (headerError == bhttp::error::header_limit ||
                headerError == bhttp::error::buffer_overflow)
                co_return co_await answerAndClose(Status::request_header_fields_too_large);
            if (isQuietDisconnect(headerError) || buffer_.size() == 0)
                co_return close();
            co_return co_await answerAndClose(Status::bad_request);
        }
        firstRequest_ = false;
        if (const auto refusal = framingError(parser_->get()))
            co_return co_await answerAndClose(*refusal);
        const bool isHead = parser_->get().method() == bhttp::verb::head;
        const unsigned version = parser_->get().version();

        if (!parser_->is_done()) {
            const auto length = parser_->content_length();
            if (length && *length > config().maxBodySize) {
                // Not read at all; the route decides whether this means 413.
                bodyTooLarge_ = true;
                bodyUnread_ = true;
            } else {
                parser_->body_limit(static_cast<std::uint64_t>(config().maxBodySize));
                if (expectsContinue(parser_->get())) {
                    if (auto refusal = co_await checkBeforeBody()) {
                        bodyUnread_ = true;
                        auto writing = writeResponse(std::move(*refusal), isHead, version, false);
                        co_await std::move(writing);
                        co_return co_await finish();
                    }
                    if (!co_await sendContinue())
                        co_return close();
                }
                const auto bodyError = co_await readBody();
                if (bodyError == bhttp::error::body_limit) {
                    bodyTooLarge_ = true;
                    bodyUnread_ = true;
                } else if (bodyError == bhttp::error::buffer_overflow) {
                    // a chunk line or trailer that never ends
                    co_return co_await answerAndClose(Status::payload_too_large);
                } else if (bodyError) {
                    if (isQuietDisconnect(bodyError))
                        co_return close();
                    co_return co_await answerAndClose(Status::bad_request);
                }
            }
        }

        entry_.busy();
        const bool keepAlive = parser_->get().keep_alive() && !bodyUnread_;
        Request request(application(), parser_->release(), bodyTooLarge_, context());
        parser_.reset();
        Response response = co_await application().respond(request);
        auto writing = writeResponse(std::move(response), isHead, version, keepAlive);
        if (!co_await std::move(writing))
            co_return co_await finish();
        afterSent_.reset(); // the whole answer is with the kernel
        co_return true;
    }

    // Reads the next request's line and headers into a new parser; the error, if any.
    Task<error_code> readHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(config().maxHeaderSize));
        // The body limit is applied after the headers so that a large Content-Length does not
        // fail the header read itself.
        parser_->body_limit(boost::none);
        bodyTooLarge_ = false;
        bodyUnread_ = false;
        checkedBeforeBody_ = false;
        if (!firstRequest_) // the first one's wait began when the connection was accepted
            entry_.receiving(Clock::now());
        if (firstRequest_ || buffer_.size() != 0) {
            expiresAfter(firstRequest_ ? config().headerTimeout : config().idleTimeout);
            if (buffer_.size() != 0 && !tls_) {
                // Bytes of it are here already (the first ones, read to tell TLS from plain
                // HTTP, or a pipelined request): parse them at once; read on only if needed.
                error_code ec;
                bhttp::read_header(socket_, buffer_, *parser_, ec);
                if (ec != net::error::would_block && ec != net::error::try_again)
                    co_return ec;
            }
        } else {
            // A kept-alive connection: its client sends the next request once it has read the
            // answer, so nothing is there yet (the read below waits without trying first).
            expiresAfter(config().idleTimeout); // also covers reading the request's headers
        }
        if (tls_) {
            // OpenSSL reads the records; the socket is left to it.
            auto [ec, count] = co_await bhttp::async_read_header(*tls_, buffer_, *parser_, noThrow);
            (void)count;
            co_return ec;
        }
        for (;;) {
            const std::size_t room = readRoom();
            if (room == 0)
                co_return bhttp::error::buffer_overflow; // headers larger than the buffer
            auto [readError, read] = co_await socket_.asyncReadSome(buffer_.prepare(room), noThrow);
            if (readError && readError != net::error::eof)
                co_return readError;
            buffer_.commit(read);
            // Parses what came; at the end of the stream the parser's own read meets it again
            // and tells a clean close from a request cut short.
            error_code ec;
            bhttp::read_header(socket_, buffer_, *parser_, ec);
            if (ec != net::error::would_block && ec != net::error::try_again)
                co_return ec;
        }
    }

    // Reads the announced body (up to the limit); the error, if any.
    Task<error_code> readBody() {
        expiresAfter(config().bodyTimeout);
        auto reading = tls_ ? bhttp::async_read(*tls_, buffer_, *parser_, noThrow)
                            : bhttp::async_read(socket_, buffer_, *parser_, noThrow);
        auto [ec, count] = co_await std::move(reading);
        (void)count;
        co_return ec;
    }

    // The client waits for "100 Continue" before it sends the body: the chain may refuse the
    // request first (a wrong password), so that a refused client never sends its body.
    Task<std::optional<Response>> checkBeforeBody() {
        RawRequest head;
        head.base() = parser_->get().base();
        Request request(application(), std::move(head), false, context());
        if (!application().checksBeforeBody(request))
            co_return std::nullopt;
        entry_.busy();
        auto refusal = co_await application().checkBeforeBody(request);
        if (!refusal) {
            checkedBeforeBody_ = true;
            entry_.receiving(Clock::now()); // the body's wait begins after the check
        }
        co_return refusal;
    }

    Task<bool> sendContinue() {
        bhttp::response<bhttp::empty_body> interim(bhttp::status::continue_,
                                                   parser_->get().version());
        expiresAfter(config().writeTimeout);
        auto writing = tls_ ? bhttp::async_write(*tls_, interim, noThrow)
                            : bhttp::async_write(socket_, interim, noThrow);
        auto [ec, count] = co_await std::move(writing);
        (void)count;
        co_return !ec;
    }

    // Starts noticing when the client hangs up while its request waits (for a key derivation,
    // say), so that the work can be skipped: an end of stream or an error on the socket means
    // the client has gone; data (a pipelined request) ends the watch without telling anything.
    // The watch ends when the answer is written.
    std::shared_ptr<const std::atomic<bool>> watchForHangUp() {
        if (!hangUp_) {
            hangUp_ = std::make_shared<std::atomic<bool>>(false);
            if (buffer_.size() == 0) {
                watchingHangUp_ = true;
                socket_.async_wait(Socket::wait_read, [self = shared_from_this(),
                                                       gone = hangUp_](error_code ec) {
                    if (ec)
                        return; // cancelled: the answer is being written
                    char byte = 0;
                    const ssize_t n =
                        ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n == 0 ||
                        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                        gone->store(true, std::memory_order_relaxed);
                });
            }
        }
        return hangUp_;
    }

    // Serialises the status line and headers into a buffer the connection keeps (so a
    // kept-alive connection allocates nothing for them after its first answer) and sends them
    // with the body in one write. Whether the connection stays open for another request.
    Task<bool> writeResponse(Response response, bool isHead, unsigned version, bool keepAlive) {
        if (watchingHangUp_) {
            watchingHangUp_ = false;
            error_code ignored;
            socket_.cancel(ignored);
        }
        hangUp_.reset();
        entry_.busy();
        // Runs when the connection lets go of it: once the whole answer was taken by the kernel
        // and, for the connection's last answer, it has been closed (or the connection failed).
        afterSent_ = response.takeAfterSent();
        keepAlive = keepAlive && !state_->stopping.load(std::memory_order_relaxed);
        if (isHead)
            body_.clear();
        else
            body_ = response.releaseBody();
        writeHead(response, isHead ? response.body().size() : body_.size(), version, keepAlive);

        if (tls_) {
            // One buffer, so that head and body go out in one TLS record where they fit.
            head_ += body_;
            expiresAfter(config().writeTimeout);
            auto [writeError, count] =
                co_await net::async_write(*tls_, net::buffer(head_), noThrow);
            (void)count;
            if (writeError)
                co_return close();
            co_return keepAlive;
        }
        // An answer this small nearly always fits the socket's send buffer: send it at once
        // (the socket is non-blocking); only what the kernel did not take is left to an
        // asynchronous write.
        std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
        error_code ec;
        const std::size_t sent = socket_.write_some(buffers, ec);
        if (ec && ec != net::error::would_block && ec != net::error::try_again)
            co_return close();
        if (!ec && sent == head_.size() + body_.size())
            co_return keepAlive;
        if (!ec) {
            if (sent < head_.size()) {
                buffers[0] = net::buffer(head_) + sent;
            } else {
                buffers[0] = net::const_buffer();
                buffers[1] = net::buffer(body_) + (sent - head_.size());
            }
        }
        expiresAfter(config().writeTimeout);
        auto [writeError, count] = co_await net::async_write(socket_, buffers, noThrow);
        (void)count;
        if (writeError)
            co_return close();
        co_return keepAlive;
    }

    void writeHead(const Response& response, std::size_t length, unsigned version, bool keepAlive) {
        auto& head = head_;
        head.clear();
        char digits[24];
        auto number = [&](std::size_t value) {
            const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
            head.append(digits, end);
        };
        using namespace std::string_view_literals; // appends without measuring the literals
        head += "HTTP/"sv;
        number(version / 10);
        head += '.';
        number(version % 10);
        head += ' ';
        number(response.statusCode());
        head += ' ';
        head += bhttp::obsolete_reason(response.status());
        head += "\r\n"sv;
        const auto contentType = response.contentType();
        if (!contentType.empty()) {
            head += "Content-Type: "sv;
            head += contentType;
            head += "\r\n"sv;
        }
        // A JSON answer is the state of the moment, or a refusal: nothing for a cache to keep
        // or a browser to guess at (a route's own Cache-Control wins).
        const bool json = contentType == jsonContentType;
        if (json) {
            if (response.headers().find(bhttp::field::cache_control) == response.headers().end())
                head += "Cache-Control: no-store\r\n"sv;
            head += "X-Content-Type-Options: nosniff\r\n"sv;
        }
        for (const auto& field : response.headers()) {
            switch (field.name()) {
            case bhttp::field::content_length:
            case bhttp::field::transfer_encoding:
            case bhttp::field::connection:
            case bhttp::field::date:
                continue;
            case bhttp::field::content_type:
                if (!contentType.empty())
                    continue; // the body's own type wins
                break;
            default:
                break;
            }
            head += field.name_string();
            head += ": "sv;
            head += field.value();
            head += "\r\n"sv;
        }
        head += "Date: "sv;
        head += httpDate();
        head += "\r\nContent-Length: "sv;
        number(length);
        head += "\r\n"sv;
        if (version >= 11 && !keepAlive)
            head += "Connection: close\r\n"sv;
        else if (version < 11 && keepAlive)
            head += "Connection: keep-alive\r\n"sv;
        head += "\r\n"sv;
    }

    // Answers a request the server could not read (malformed, headers too large) and closes.
    Task<bool> answerAndClose(Status status) {
        bodyUnread_ = true;
        auto writing = writeResponse(Response::genericError(status, bhttp::obsolete_reason(status)),
                                     false, 11, false);
        co_await std::move(writing);
        co_return co_await finish();
    }

    // The end of the connection after its last answer. The client may still be sending a body
    // we did not read: closing at once would make the kernel answer with a reset, which can
    // destroy our answer before the client reads it; so then stop sending, discard input for a
    // short while, then close.
    Task<bool> finish() {
        entry_.closing(Clock::now());
        if (bodyUnread_ && tls_) {
            // TLS cannot stop sending alone; what the client still sends is read and dropped.
            afterSent_.reset();
            co_await linger();
        } else if (bodyUnread_) {
            error_code ec;
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            afterSent_.reset();
            if (!ec)
                co_await linger();
        }
        close();
        afterSent_.reset();
        co_return false;
    }

    Task<void> linger() {
        expiresAfter(config().lingerTimeout);
        std::array<char, 8192> scratch;
        std::size_t discarded = 0;
        for (;;) {
            auto reading = tls_ ? tls_->async_read_some(net::buffer(scratch), noThrow)
                                : socket_.async_read_some(net::buffer(scratch), noThrow);
            auto [readError, count] = co_await std::move(reading);
            discarded += count;
            if (readError || discarded > maxLingerBytes)
                co_return;
        }
    }

    // Always false: the connection does not go on.
    bool close() {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        return false;
    }

    static constexpr std::size_t maxLingerBytes = 1024 * 1024;

    std::shared_ptr<SharedState> state_;
    Socket socket_;
    ConnectionEntry entry_;
    // Over TLS: the context the connection began with, and the stream over socket_.
    std::shared_ptr<net::ssl::context> tlsContext_;
    std::optional<TlsStream> tls_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string head_; // status line and headers of the answer being written
    std::string body_; // its body
    boost::asio::ip::address remote_;
    std::optional<tcp::endpoint> endpoint_;
    std::shared_ptr<std::atomic<bool>> hangUp_; // set while the hang-up watch is asked for
    std::shared_ptr<void> afterSent_;           // the answer's work for after it was sent
    std::shared_ptr<std::atomic<std::size_t>> threadLoad_; // its thread's open connections
    bool watchingHangUp_ = false;
    bool firstRequest_ = true;
    bool bodyTooLarge_ = false;
    bool bodyUnread_ = false;
    bool checkedBeforeBody_ = false;
};

} // namespace

// Each I/O thread runs an event loop of its own, and every connection stays on the loop that
// accepted it: no lock or queue is shared between I/O threads, and a kept-alive connection is
// read, answered and read again on the same thread. Every loop waits for new connections on
// the same listening socket, so a new connection goes to a thread that is free to take it.
// A thread that has more connections than another plus one hands the new one to the thread
// with the fewest, so that clients that connect at once are shared evenly and none waits
// behind a crowded thread; the connection then stays there.
struct Server::Impl {
    // One listening socket as one I/O thread watches it.
    struct Acceptance {
        explicit Acceptance(net::io_context& context)
            : acceptor(context.get_executor()), retryTimer(context) {}
        Acceptor acceptor;
        net::steady_timer retryTimer;
        std::chrono::milliseconds retryDelay{0}; // after accepting failed; grows while it fails
    };

    // One per I/O thread; all but the first listen through duplicates of the first's sockets.
    struct Listener {
        explicit Listener(net::io_context& context) : context(context), sweepTimer(context) {}
        net::io_context& context;
        // The configured address first, then (dual stack) the IPv6 one.
        std::vector<std::unique_ptr<Acceptance>> acceptances;
        net::steady_timer sweepTimer; // closes this thread's connections past their deadline
        bool sweeping = false;        // the sweep timer is armed
        // This thread's connections, touched only on this thread: their deadlines are checked
        // by one periodic sweep instead of a timer armed and cancelled around every read and
        // write, and the sweep runs only while the thread has connections, so an idle server
        // never wakes up. After the I/O threads stop, the server closes what is left here.
        ConnectionRegistry connections;
        // How many connections of this thread exist (read by the other threads).
        std::shared_ptr<std::atomic<std::size_t>> load =
            std::make_shared<std::atomic<std::size_t>>(0);
    };

    Impl(Application& application, ServerConfiguration configuration)
        : state(std::make_shared<SharedState>()), contexts(makeContexts(configuration)),
          logger(application.logger()) {
        state->application = &application;
        state->configuration = std::move(configuration);
        for (auto& context : contexts)
            listeners.push_back(std::make_unique<Listener>(*context));
    }

    static std::vector<std::unique_ptr<net::io_context>>
    makeContexts(const ServerConfiguration& configuration) {
        std::vector<std::unique_ptr<net::io_context>> result;
        const auto count = configuration.effectiveIoThreads();
        for (unsigned i = 0; i < count; ++i)
            result.push_back(std::make_unique<net::io_context>(1)); // run by one thread
        return result;
    }

    void closeListeners() {
        error_code ignored;
        for (auto& listener : listeners) {
            for (auto& acceptance : listener->acceptances) {
                acceptance->acceptor.close(ignored);
                acceptance->retryTimer.cancel();
            }
            listener->sweepTimer.cancel();
        }
    }

    // How often each thread looks for connections past their deadline: a quarter of the
    // shortest timeout, so a timeout fires at most a quarter late; between 10 ms and 1 s.
    std::chrono::milliseconds sweepInterval() const {
        const auto& c = state->configuration;
        const auto shortest = std::min({c.headerTimeout, c.bodyTimeout, c.idleTimeout,
                                        c.writeTimeout, c.lingerTimeout, c.pressureRequestTimeout});
        return std::clamp(shortest / 4, std::chrono::milliseconds(10),
                          std::chrono::milliseconds(1000));
    }

    // Arms the listener's sweep unless it is armed already; each sweep forgets the connections
    // that are gone and arms the next one only while some remain.
    void sweep(Listener& listener) {
        if (listener.sweeping)
            return;
        listener.sweeping = true;
        listener.sweepTimer.expires_after(sweepInterval());
        listener.sweepTimer.async_wait([this, &listener](error_code ec) {
            listener.sweeping = false;
            if (ec)
                return;
            const auto& counts = *state->counts;
            listener.connections.sweep(
                Clock::now(), counts.underPressure()
                                  ? std::optional(state->configuration.pressureRequestTimeout)
                                  : std::nullopt);
            if (!listener.connections.empty())
                sweep(listener);
        });
    }

    // Counts a new connection against the limit, making room by eviction when it is reached
    // (see ConnectionRegistry::evictOne). When this thread has no connection to give up, the new
    // one may borrow one of a few extra slots (one per I/O thread) while the other threads each
    // evict one of theirs if the count is still over the limit when they get to it.
    bool takeSlot(Listener& listener) {
        auto& counts = *state->counts;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (counts.acquire(counts.limit()))
                return true;
            if (!listener.connections.evictOne(counts))
                break;
        }
        if (listeners.size() < 2 || !counts.acquire(counts.limit() + listeners.size()))
            return false;
        for (auto& other : listeners) {
            if (other.get() == &listener)
                continue;
            net::post(other->context, [this, &other = *other] {
                const auto& counts = *state->counts;
                if (counts.total() > counts.limit())
                    other.connections.evictOne(counts);
            });
        }
        return true;
    }

    // Out of descriptors (or memory): try again later instead of spinning on the listening
    // socket, which stays readable. Only the first failure of an episode is logged, and its
    // end; the wait grows from 10 ms to 1 s while accepting keeps failing.
    void acceptFailed(Listener& listener, Acceptance& acceptance, const error_code& ec) {
        if (!state->acceptFailing.exchange(true))
            logger.warning("Accepting connections failed: " + ec.message() + "; retrying");
        acceptance.retryDelay = std::clamp(acceptance.retryDelay * 2, std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(1000));
        acceptance.retryTimer.expires_after(acceptance.retryDelay);
        acceptance.retryTimer.async_wait([this, &listener, &acceptance](error_code timerError) {
            if (!timerError)
                accept(listener, acceptance);
        });
    }

    // The thread to serve a connection accepted on `listener`'s: its own, unless it has more
    // connections than another thread plus one; then the one with the fewest.
    Listener& servingThread(Listener& listener) {
        const auto load = [](const Listener& l) { return l.load->load(std::memory_order_relaxed); };
        Listener* fewest = &listener;
        for (auto& other : listeners)
            if (load(*other) < load(*fewest))
                fewest = other.get();
        return load(listener) > load(*fewest) + 1 ? *fewest : listener;
    }

    // Moves `socket` to `context`'s loop. False when that fails: the socket is then where it
    // was, or closed if it was lost on the way.
    static bool moveSocket(Socket& socket, net::io_context& context) {
        error_code ec;
        const auto protocol = socket.local_endpoint(ec).protocol();
        const int descriptor = ec ? -1 : socket.release(ec);
        if (ec)
            return false;
        Socket moved(context.get_executor());
        moved.assign(protocol, descriptor, ec);
        if (ec) {
            ::close(descriptor);
            return false;
        }
        socket = std::move(moved);
        return true;
    }

    // Serves a connection accepted on `accepting`'s thread on the thread chosen for it (see
    // servingThread), where it starts and stays. A connection whose socket was lost on the way
    // ends at once and gives its counts back; one whose loop has stopped meanwhile just goes.
    void serve(Listener& accepting, Socket socket, std::optional<tcp::endpoint> endpoint,
               const ClientGroup& client) {
        Listener* serving = &servingThread(accepting);
        if (serving != &accepting && !moveSocket(socket, serving->context))
            serving = &accepting;
        auto connection = std::make_shared<Connection>(state, std::move(socket), endpoint, client);
        connection->countIn(serving->load);
        net::dispatch(serving->context, [this, connection, serving] {
            connection->start(serving->connections);
            sweep(*serving);
        });
    }

    void accept(Listener& listener, Acceptance& acceptance) {
        acceptance.acceptor.async_accept(
            [this, &listener, &acceptance](error_code ec,
                                           net::basic_stream_socket<tcp, Executor> accepted) {
                Socket socket(std::move(accepted));
                auto again = [&] { accept(listener, acceptance); };
                if (ec == net::error::operation_aborted || !acceptance.acceptor.is_open())
                    return;
                if (ec == net::error::would_block || ec == net::error::try_again)
                    return again(); // another thread took it
                if (ec == net::error::connection_aborted)
                    return again(); // the client gave up while queued
                if (ec)
                    return acceptFailed(listener, acceptance, ec);
                acceptance.retryDelay = std::chrono::milliseconds(0);
                if (state->acceptFailing.exchange(false))
                    logger.warning("Accepting connections again");

                error_code ignored;
                std::optional<tcp::endpoint> endpoint;
                error_code failed;
                if (const auto peer = socket.remote_endpoint(failed); !failed)
                    endpoint = peer;
                const auto client =
                    ClientGroup::of(endpoint ? endpoint->address() : boost::asio::ip::address());
                if (!state->counts->acquireClient(client,
                                                  state->configuration.maxConnectionsPerClient)) {
                    logger.debug("Connection limit of " + client.toString() +
                                 " reached; closing a new connection");
                    socket.close(ignored);
                    return again();
                }
                if (!takeSlot(listener)) {
                    state->counts->releaseClient(client);
                    logger.debug("Connection limit reached; closing a new connection");
                    socket.close(ignored);
                    return again();
                }
                socket.set_option(tcp::no_delay(true), ignored);
                serve(listener, std::move(socket), endpoint, client);
                again();
            });
    }

    // Opens, binds and listens on `endpoint` with the first listener's socket, and gives every
    // other listener a duplicate of it (so each loop can watch it), non-blocking: when several
    // loops see the same connection, one gets it and the others get "would block".
    error_code listen(const tcp::endpoint& endpoint, bool v6Only) {
        error_code ec;
        for (auto& listener : listeners)
            listener->acceptances.push_back(std::make_unique<Acceptance>(listener->context));
        auto& acceptor = listeners.front()->acceptances.back()->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && endpoint.address().is_v6())
            acceptor.set_option(net::ip::v6_only(v6Only), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec)
            acceptor.non_blocking(true, ec);
        for (std::size_t i = 1; !ec && i < listeners.size(); ++i) {
            const int duplicate = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (duplicate < 0)
                return error_code(errno, boost::system::system_category());
            auto& copy = listeners[i]->acceptances.back()->acceptor;
            copy.assign(endpoint.protocol(), duplicate, ec);
            if (ec) {
                ::close(duplicate);
                break;
            }
            copy.non_blocking(true, ec);
        }
        if (ec) {
            for (auto& listener : listeners)
                listener->acceptances.pop_back();
            return ec;
        }
        endpoints.push_back(acceptor.local_endpoint(ec));
        return ec;
    }

    // The configured connection limit, lowered so that connections leave `reservedDescriptors`
    // of the descriptor limit free for everything else.
    std::size_t derivedConnectionLimit() const {
        const std::size_t configured = state->configuration.maxConnections;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return configured;
        const std::size_t used = openDescriptors() + reservedDescriptors;
        const std::size_t available = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
        const std::size_t derived = std::clamp<std::size_t>(available, 1, configured);
        if (derived < configured)
            logger.warning("At most " + std::to_string(derived) +
                           " connections at once: the process may open " +
                           std::to_string(limit.rlim_cur) + " descriptors");
        return derived;
    }

    std::shared_ptr<SharedState> state;
    std::vector<std::unique_ptr<net::io_context>> contexts; // one per I/O thread
    std::vector<std::unique_ptr<Listener>> listeners;       // one per I/O thread
    const Logger& logger;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> workGuards;
    std::vector<std::thread> ioThreads;
    std::vector<tcp::endpoint> endpoints; // what the server listens on
    std::optional<std::error_code> dualStackFailure;
    bool running = false;
};

Server::Server(Application& application, ServerConfiguration configuration)
    : impl_(std::make_unique<Impl>(application, std::move(configuration))) {}

Server::~Server() {
    stop();
}

std::expected<void, std::error_code> Server::start(const std::string& host, std::uint16_t port) {
    auto& d = *impl_;
    error_code ec;

    tcp::endpoint endpoint;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, port);
    } else {
        tcp::resolver resolver(*d.contexts.front());
        const auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec)
            return std::unexpected(std::error_code(ec));
        if (results.empty())
            return std::unexpected(std::make_error_code(std::errc::address_not_available));
        endpoint = results.begin()->endpoint();
    }

    if (ec = d.listen(endpoint, false); ec) {
        d.closeListeners();
        return std::unexpected(std::error_code(ec));
    }
    // Every IPv4 address, and the IPv6 ones too on the same port through a socket of its own
    // (IPv6 only, so the IPv4 socket keeps its clients' plain IPv4 addresses). A machine
    // without IPv6 runs on IPv4 alone.
    if (d.state->configuration.dualStack && endpoint.address() == net::ip::address_v4::any()) {
        if (auto failed = d.listen(
                tcp::endpoint(net::ip::address_v6::any(), d.endpoints.front().port()), true))
            d.dualStackFailure = std::error_code(failed);
    }

    d.state->counts->setLimit(d.derivedConnectionLimit());
    for (auto& context : d.contexts)
        d.workGuards.emplace_back(context->get_executor());
    for (auto& listener : d.listeners)
        for (auto& acceptance : listener->acceptances)
            d.accept(*listener, *acceptance);
    d.ioThreads.reserve(d.contexts.size());
    for (auto& context : d.contexts) {
        d.ioThreads.emplace_back([&io = *context] { io.run(); });
        ::pthread_setname_np(d.ioThreads.back().native_handle(), "http-io");
    }
    d.running = true;
    return {};
}

std::vector<tcp::endpoint> Server::localEndpoints() const {
    return impl_->endpoints;
}

std::optional<std::error_code> Server::dualStackFailure() const {
    return impl_->dualStackFailure;
}

void Server::stop() {
    auto& d = *impl_;
    if (!d.running)
        return;
    d.running = false;
    d.state->stopping.store(true);

    // Stop the I/O threads first: afterwards nothing else touches the sockets, so they can be
    // closed from here. The event loops themselves stay until the server is destroyed: a
    // request's coroutine that still waits for a service is resumed there, never run.
    d.workGuards.clear();
    for (auto& context : d.contexts)
        context->stop();
    for (auto& thread : d.ioThreads)
        thread.join();
    d.ioThreads.clear();

    d.closeListeners();
    for (auto& listener : d.listeners)
        listener->connections.closeAll();
}

} // namespace orv::http
