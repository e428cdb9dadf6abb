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
//     app.post("/slow", [](Request&) -> Task<Response> { co_return co_await ...; });
//     if (auto started = app.start(); !started)                 // binds, listens, READY=1
//         ... "Failed to start HTTP server: " + started.error().message()
//     ...                                                       // the program runs
//     app.shutdown();                                           // closes everything
//
// Threads: `start` creates the I/O threads; each runs its own event loop that accepts, reads,
// parses and writes, and runs the middleware chain and handlers of the requests it read as
// coroutines (see Async.hpp): nothing there blocks, and whatever takes time is awaited.
// Everything that configures the application (storage, middleware, routes, configuration)
// happens before `start`; the chain and routes are frozen then. Signals are not the
// framework's business: the program decides when to call `shutdown`.
#pragma once

#include "http/Environment.hpp"
#include "http/Logger.hpp"
#include "http/Middleware.hpp"
#include "http/Router.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/Storage.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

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

    // `handler` is a Handler (a coroutine) or an ImmediateHandler (answers at once).
    template <class H> void on(Method method, std::string_view path, H handler) {
        router_.add(method, path, std::move(handler));
    }
    template <class H> void get(std::string_view path, H handler) {
        on(Method::get, path, std::move(handler));
    }
    template <class H> void post(std::string_view path, H handler) {
        on(Method::post, path, std::move(handler));
    }

    // The serve command: binds and listens on the configured host and port (or those of
    // --hostname/--port), starts the threads and tells systemd the service is ready. Fails with the
    // networking error (address in use, permission denied, unknown host); its message() is
    // readable. Calling it twice is a programming error.
    std::expected<void, std::error_code> start();

    // The port the server listens on (useful with port 0); empty when not listening.
    std::optional<std::uint16_t> localPort() const;

    // The addresses the server listens on, the configured one first; empty when not
    // listening.
    std::vector<boost::asio::ip::tcp::endpoint> localEndpoints() const;
    // Why the IPv6 socket of a dual-stack server (ServerConfiguration::dualStack) could not
    // be opened; none when it was, or was not asked for.
    std::optional<std::error_code> dualStackFailure() const;

    // Stops listening, closes all connections and stops the I/O threads. Idempotent. The
    // threads' event loops stay until the application is destroyed, so a request that still
    // waits for an operation elsewhere (a service's strand) can be handed back to its loop
    // until those operations are gone too: destroy whatever runs them first.
    void shutdown();
    bool isRunning() const;
    bool didShutdown() const;

    // Runs one request through the whole chain and router. Never throws: an error escaping
    // the chain is answered like the error handler does. Used by the server.
    Task<Response> respond(Request& request);

    // For a request that waits for "100 Continue" (see Middleware.hpp): whether the chain
    // checks it first, and its refusal, if any. Never throws (an error becomes its answer).
    bool checksBeforeBody(const Request& request) const;
    Task<std::optional<Response>> checkBeforeBody(Request& request);

private:
    Environment environment_;
    Logger logger_;
    Storage storage_;
    MiddlewareChain middleware_;
    Router router_;
    Responder routerResponder_;
    ServerConfiguration configuration_;

    mutable std::mutex stateMutex_;
    bool started_ = false;
    bool shutDown_ = false;
    std::unique_ptr<Server> server_;
};

} // namespace orv::http
