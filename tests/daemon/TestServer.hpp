// An Application listening on 127.0.0.1 with a port chosen by the system, for in-process
// tests over real sockets. Configure routes and middleware through `app` before `start()`.
#pragma once

#include "HttpTestClient.hpp"
#include "core/DerivationPool.hpp"
#include "http/Application.hpp"

#include <gtest/gtest.h>

namespace orv::test {

class TestServer {
public:
    TestServer() : app(http::Environment("testing")) {
        auto& configuration = app.serverConfiguration();
        configuration.hostname = "127.0.0.1";
        configuration.port = 0;
        configuration.ioThreads = 2;
        configuration.notifySystemd = false;
        app.logger().setLevel(http::LogLevel::warning);
    }

    ~TestServer() { stop(); }

    // Stops as the daemon does: the server, then the password derivations (their answers go to
    // the server's event loops); the loops go with the application. A second call does nothing.
    void stop() {
        app.shutdown();
        if (const auto pool = app.storage().get<DerivationPoolKey>())
            pool->stop();
    }

    // Starts listening; fails the calling test when the server cannot start.
    void start() {
        auto started = app.start();
        ASSERT_TRUE(started.has_value()) << started.error().message();
        port = app.localPort().value_or(0);
        ASSERT_NE(port, 0);
    }

    HttpTestClient client() const { return HttpTestClient(port); }
    // A client from another address of 127.0.0.0/8.
    HttpTestClient clientFrom(std::string_view source) const {
        return HttpTestClient(port, std::chrono::seconds(60), source);
    }

    http::Application app;
    std::uint16_t port = 0;
};

} // namespace orv::test
