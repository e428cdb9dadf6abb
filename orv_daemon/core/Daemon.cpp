#include "core/Daemon.hpp"

#include "core/DaemonConfig.hpp"
#include "core/DaemonServices.hpp"
#include "core/LogSinks.hpp"
#include "core/ProcessSetup.hpp"
#include "http/Application.hpp"
#include "http/Environment.hpp"
#include "http/Logger.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace orv {

namespace {

// Status for failures before the server exists (set-up of the framework, an unexpected
// error): distinct from 1, which means the server itself failed to start.
constexpr int setupFailureStatus = 2;

int serve(int argc, const char* const* argv) {
    // Before anything can write to a pipe or open a descriptor.
    ignoreBrokenPipes();
    raiseDescriptorLimit();

    // The log comes first so that every later step can report through it; under systemd its
    // lines go to the journal as well, in the foreground to the terminal.
    auto logger = std::make_shared<FileLogger>(LogSinks::forThisProcess());

    // ORV_PORT is read before the framework loads the .env files, so a port there never
    // counts; ORV_DRY_RUN is read later, by each service that takes it.
    const auto portSetting =
        DaemonConfig::readPortSetting(static_cast<std::uint16_t>(AppConstants::port));
    const std::uint16_t port = portSetting.port;

    http::CommandLineText text;
    text.description = DaemonConfig::helpDescription();
    text.version = AppConstants::versionText("orv-daemon");
    text.footer = DaemonConfig::helpFooter();
    auto environment = http::Environment::detect(argc, argv, text);
    if (!environment) {
        return environment.error().report();
    }
    if (auto failure = http::ConsoleLog::bootstrap(*environment)) {
        std::cerr << *failure << '\n';
        return setupFailureStatus;
    }

    http::Application app(std::move(*environment)); // loads .env.{NAME}, then .env
    app.logger().setLevel(http::LogLevel::warning);
    app.serverConfiguration().hostname = "0.0.0.0";
    app.serverConfiguration().port = port;
    app.serverConfiguration().dualStack = true;
    // The services go before the application on every way out of this function: requests
    // still waiting for a service are handed back to the application's event loops, which must
    // outlive them. The server itself is shut down before the services go (see below).
    std::optional<DaemonServices> services;
    struct ServerFirst {
        http::Application& app;
        ~ServerFirst() { app.shutdown(); }
    } serverFirst{app};

    logger->log("Orvane Server daemon starting (version " + std::string(AppConstants::version) +
                ")");
    if (portSetting.warning) {
        logger->log(*portSetting.warning);
    }
    if (Paths::ensureDaemonDirectoriesExist()) {
        logger->log("Daemon directories ready");
    } else {
        logger->log(
            "Warning: could not create all daemon directories; logging may fall back to stderr");
    }

    services.emplace(logger, app);

    if (auto started = app.start(); !started) {
        logger->log("Failed to start HTTP server: " + started.error().message());
        services->stop();
        app.shutdown();
        return 1;
    }
    // What the server really listens on (--hostname and --port may have moved it): that is the
    // port the daemon advertises.
    const auto endpoints = app.localEndpoints();
    for (const auto& endpoint : endpoints) {
        const auto address = endpoint.address();
        logger->log("HTTP server listening on " +
                    (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) +
                    ":" + std::to_string(endpoint.port()));
    }
    if (const auto failure = app.dualStackFailure())
        logger->log("HTTP server not listening on IPv6: " + failure->message() +
                    "; serving IPv4 only");
    services->serverStarted(endpoints.front().port());

    services->run(); // until SIGTERM or SIGINT; the stop sequence has run when it returns
    logger->log("Orvane Server daemon stopped");
    app.shutdown();
    return 0;
}

} // namespace

int runDaemon(int argc, const char* const* argv) {
    try {
        return serve(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "orv-daemon: " << error.what() << '\n';
        return setupFailureStatus;
    }
}

} // namespace orv
