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
    text.version = std::string(AppConstants::version);
    text.footer = DaemonConfig::helpFooter();
    auto environment = http::Environment::detect(argc, argv, text);
    if (!environment) {
        return environment.error().report();
    }
    if (auto failure = http::ConsoleLog::bootstrap(*environment)) {
        std::cerr << *failure << '\n';
        return setupFailureStatus;
    }

    // Declared before the application, so that the application (whose routes hold services) goes
    // first on every way out of this function and the services go after it, in their own order.
    std::optional<DaemonServices> services;
    http::Application app(std::move(*environment)); // loads .env.{NAME}, then .env
    app.logger().setLevel(http::LogLevel::warning);
    app.serverConfiguration().hostname = "0.0.0.0";
    app.serverConfiguration().port = port;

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

    services.emplace(logger, app, port);

    // The failure sequence: the server could not start, or waiting for its stop failed.
    auto failed = [&](const std::error_code& error) {
        logger->log("Failed to start HTTP server: " + error.message());
        services->stop();
        if (!app.didShutdown()) {
            app.shutdown();
        }
        return 1;
    };

    if (auto started = app.start(); !started) {
        return failed(started.error());
    }
    // The resolved port, even where --port moved the server elsewhere: this is the port the
    // daemon announces.
    logger->log("HTTP server listening on 0.0.0.0:" + std::to_string(port));
    services->serverStarted();

    if (auto waited = app.waitForStop(); !waited) {
        return failed(waited.error());
    }

    services->stop();
    logger->log("Orvane Server daemon stopped");
    if (!app.didShutdown()) {
        app.shutdown();
    }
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
