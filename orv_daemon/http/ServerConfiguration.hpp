// Settings of the HTTP server; set them on `Application::serverConfiguration()` before
// `Application::start()`. The serve command's --hostname/--port override hostname and port.
#pragma once

#include "http/Processors.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace orv::http {

struct ServerConfiguration {
    // Address or host name to bind; "0.0.0.0" for every IPv4 address.
    std::string hostname = "127.0.0.1";
    // TCP port; 0 lets the system choose (see Application::localPort()).
    std::uint16_t port = 8080;

    // Largest request body accepted; a larger one is answered 413 when a route runs.
    std::size_t maxBodySize = 16384;
    // Largest request line plus header block; a larger one is answered 431 and closed. The
    // bytes a connection has received and not yet parsed are limited to this plus 4 KiB: a
    // chunk-size line, chunk extension or trailer of a chunked body that does not fit is
    // answered 413 and closed.
    std::size_t maxHeaderSize = 16384;
    // Most connections at once. At start it is lowered to what the process's descriptor limit
    // leaves (see Server::start). When a new connection arrives at the limit, a connection of
    // the same I/O thread that has no complete request (idle, or half-sent) gives up its place:
    // of the client with the most connections, the one that has waited longest (see
    // ConnectionRegistry.hpp); a connection whose request is being handled or answered never
    // does. If there is none, the new one is closed at once. Every connection has at most one
    // request in progress, so this also bounds the requests in progress.
    std::size_t maxConnections = 1024;
    // Most connections from one client (an IPv4 address, an IPv6 /64); more are closed at once
    // after being accepted, so that one client cannot hold every slot.
    std::size_t maxConnectionsPerClient = 128;

    // Time for the request line and headers of a connection's first request.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
    // Time for a request body, from the end of its headers.
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
    // Time a kept-alive connection may wait for (all headers of) its next request.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // Above three quarters of maxConnections: the time a connection has for its whole request
    // (line, headers and body), counted from its acceptance or, when kept alive, from its
    // previous answer; the timeouts above still apply when shorter.
    std::chrono::milliseconds pressureRequestTimeout{std::chrono::seconds(2)};
    // Time to write one answer.
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
    // After answering a request whose body was not read (too large, malformed), the server
    // stops sending and discards what the client still sends for up to this long before it
    // closes, so the client gets to read the answer instead of a connection reset.
    std::chrono::milliseconds lingerTimeout{std::chrono::seconds(2)};

    // Threads that accept, read, parse and write, each with its own event loop, on which the
    // chains of the requests they read run as coroutines. 0: one per processor the process
    // may use (its CPU affinity, limited by a control-group CPU quota).
    unsigned ioThreads = 0;
    // With hostname "0.0.0.0": listen on every IPv6 address as well, on the same port, through
    // a second socket (IPv6 only). Where IPv6 is unavailable the server runs on IPv4 alone
    // (see Application::dualStackFailure).
    bool dualStack = false;

    // Send READY=1 to systemd (sd_notify) once the server listens; without systemd nothing
    // happens.
    bool notifySystemd = true;

    // TLS on the same port as plain HTTP. When set, the first bytes of each connection decide:
    // a TLS ClientHello is answered over TLS with the context this returns at that moment (it
    // may return another one later: connections that started keep theirs), anything else is
    // served as plain HTTP. A null context closes such a connection. Unset: plain HTTP only,
    // without a look at the first bytes. Called on the I/O threads: it must be thread-safe.
    std::function<std::shared_ptr<boost::asio::ssl::context>()> tlsContext;

    unsigned effectiveIoThreads() const { return ioThreads ? ioThreads : availableProcessors(); }
};

} // namespace orv::http
