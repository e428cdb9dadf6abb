// The listening part of the framework (internal to Application): the I/O threads, each with
// its own event loop, that accept, read, parse and write (and run the chain of requests that
// cannot block, see Middleware.hpp), and the worker pool that runs every other chain.
#pragma once

#include "http/ServerConfiguration.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace orv::http {

class Application;

class Server {
public:
    // `onStopSignal` runs (on an I/O thread) when SIGTERM or SIGINT arrives.
    Server(Application& application, ServerConfiguration configuration,
           std::function<void()> onStopSignal);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::expected<void, std::error_code> start(const std::string& host, std::uint16_t port);
    std::uint16_t localPort() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orv::http
