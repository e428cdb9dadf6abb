// The listening part of the framework (internal to Application): the I/O threads, each with
// its own event loop, that accept connections and serve each of them with one coroutine
// (read a request, run its chain, write the answer; see Application.hpp).
#pragma once

#include "http/ServerConfiguration.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orv::http {

class Application;

class Server {
public:
    Server(Application& application, ServerConfiguration configuration);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::expected<void, std::error_code> start(const std::string& host, std::uint16_t port);
    // The addresses the server listens on: the configured one first, then (dual stack) the
    // IPv6 one.
    std::vector<boost::asio::ip::tcp::endpoint> localEndpoints() const;
    // Why the IPv6 socket of a dual-stack server could not be opened, if it could not.
    std::optional<std::error_code> dualStackFailure() const;
    // Stops the I/O threads and closes every socket; the event loops stay until destruction.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orv::http
