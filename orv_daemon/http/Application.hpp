// The application object of the HTTP framework: configuration, service storage, middleware
// chain, router and the serve command's server.
//
// Life of a program built on it (each step may be tested on its own):
//
//     auto environment = Environment::detect(argc, argv);       // see Environment.hpp
//     ConsoleLog::bootstrap(*environment);                      // console log level
//     Application app(std::move(*environment));                 // loads .env.{NAME}, .env
//     app.logger().setLevel(LogLevel::warning);
//     app.serverConfiguration().hostname = "0.0.0.0";
//     app.serverConfiguration().port = port;
//     app.storage().set<SomeKey>(service);
//     app.middleware().use<SomeMiddleware>();                   // after logger + error handler
//     app.get("/info/status", [](Request&) { return Response::json(...); });
//     if (auto started = app.start(); !started)                 // binds, listens, READY=1
//         ... "Failed to start HTTP server: " + started.error().message()
//     app.waitForStop();                                        // until SIGTERM or SIGINT
//     app.shutdown();                                           // closes everything
//
// Threads: `start` creates the I/O threads (accept, read, parse, write; each runs its own event
// loop and keeps the connections it accepted) and a bounded pool of worker threads that run
// the middleware and handlers, so a handler may block (a child process, a key derivation)
// without delaying other connections. One exception saves the hand-over to the pool and back
// for cheap answers: a request whose route was registered with
// `RouteOptions{.nonBlocking = true}`, or that matches no route, runs its whole chain on the
// I/O thread when no middleware declares it may block for it (see Middleware.hpp). Such
// handlers must only compute an answer from memory. Everything that configures the
// application (storage, middleware, routes, configuration) happens before `start`; the chain
// and routes are frozen then.
#pragma once

#include "http/Environment.hpp"
#include "http/Logger.hpp"
#include "http/Middleware.hpp"
#include "http/Router.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/Storage.hpp"

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace orv::http {

class Server;

class Application {
public:
    // Loads ".env.{environment name}" and then ".env" from the working directory into the
    // process environment (never replacing set variables) and installs the request logger and
    // the error handler at the head of the middleware chain.
    explicit Application(Environment environment);
    ~Application(); // shuts the server down if it still runs

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const Environment& environment() const { return environment_; }
    // The application's own logger (request lines, reported errors, start and stop).
    Logger& logger() { return logger_; }
    const Logger& logger() const { return logger_; }
    Storage& storage() { return storage_; }
    MiddlewareChain& middleware() { return middleware_; }
    Router& routes() { return router_; }
    ServerConfiguration& serverConfiguration() { return configuration_; }

    void on(Method method, std::string_view path, Handler handler, RouteOptions options = {}) {
        router_.add(method, path, std::move(handler), options);
    }
    void get(std::string_view path, Handler handler, RouteOptions options = {}) {
        on(Method::get, path, std::move(handler), options);
    }
    void post(std::string_view path, Handler handler, RouteOptions options = {}) {
        on(Method::post, path, std::move(handler), options);
    }

    // The serve command: binds and listens on the configured host and port (or those of
    // --hostname/--port), starts the threads, watches SIGTERM and SIGINT and tells systemd the
    // service is ready. Fails with the networking error (address in use, permission denied,
    // unknown host); its message() is readable. Calling it twice is a programming error.
    std::expected<void, std::error_code> start();

    // The port the server listens on (useful with port 0); empty when not listening.
    std::optional<std::uint16_t> localPort() const;

    // Blocks until SIGTERM or SIGINT arrives or `requestStop` is called. Fails when the server
    // is not running.
    std::expected<void, std::error_code> waitForStop();
    // Ends `waitForStop` (thread-safe).
    void requestStop();

    // Stops listening, closes all connections, stops the I/O threads and waits for running
    // handlers. Idempotent.
    void shutdown();
    bool isRunning() const;
    bool didShutdown() const;

    // Runs one request through the whole chain and router. Never throws: an error escaping
    // the chain is answered like the error handler does. Used by the server; handy in tests.
    Response respond(Request& request);

    // Whether `respond` may run this request on an I/O thread: its route (if any) is
    // non-blocking and no middleware may block for it.
    bool runsInline(const Request& request) const;

    // For a request that waits for "100 Continue" (see Middleware.hpp): whether the chain
    // checks it first, and its refusal, if any. Never throws (an error becomes its answer).
    bool checksBeforeBody(const Request& request) const;
    std::optional<Response> checkBeforeBody(Request& request);

private:
    Environment environment_;
    Logger logger_;
    Storage storage_;
    MiddlewareChain middleware_;
    Router router_;
    Responder routerResponder_;
    ServerConfiguration configuration_;

    mutable std::mutex stateMutex_;
    std::condition_variable stopCondition_;
    bool stopRequested_ = false;
    bool started_ = false;
    bool shutDown_ = false;
    std::unique_ptr<Server> server_;
};

} // namespace orv::http
