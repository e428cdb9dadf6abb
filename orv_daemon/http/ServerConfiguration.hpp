// Settings of the HTTP server; set them on `Application::serverConfiguration()` before
// `Application::start()`. The serve command's --hostname/--port override hostname and port.
#pragma once

#include "http/Processors.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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
    // leaves (see Server::start). When a new connection arrives at the limit, the connection
    // of the same I/O thread that has waited longest for a request with nothing received takes
    // its place; if there is none, the new one is closed at once. Every connection has at most
    // one request in the worker queue, so this also bounds that queue.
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
    // Time to write one answer.
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
    // After answering a request whose body was not read (too large, malformed), the server
    // stops sending and discards what the client still sends for up to this long before it
    // closes, so the client gets to read the answer instead of a connection reset.
    std::chrono::milliseconds lingerTimeout{std::chrono::seconds(2)};

    // Threads that accept, read, parse and write, each with its own event loop; they also run
    // the chain of a request that cannot block (see Middleware.hpp). 0: one per processor the
    // process may use (its CPU affinity, limited by a control-group CPU quota).
    unsigned ioThreads = 0;
    // Most threads that run middleware and handlers at once (0: max(16, 8 x the I/O threads)).
    // Handlers of this daemon block (child processes, key derivations), so the pool allows many
    // waiting requests: a flood of slow requests must leave workers free for quick ones, or a
    // liveness probe would wait behind it in the queue. Threads start only when work finds no
    // free one and end after 10 s without work, so an idle server has none.
    unsigned workerThreads = 0;

    // Send READY=1 to systemd (sd_notify) once the server listens; without systemd nothing
    // happens.
    bool notifySystemd = true;

    unsigned effectiveIoThreads() const { return ioThreads ? ioThreads : availableProcessors(); }
    unsigned effectiveWorkerThreads() const {
        return workerThreads ? workerThreads : std::max(16u, 8u * effectiveIoThreads());
    }
};

} // namespace orv::http
