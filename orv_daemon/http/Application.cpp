#include "http/Application.hpp"

#include "http/DotEnv.hpp"
#include "http/FrameworkMiddleware.hpp"
#include "http/Server.hpp"

#include <systemd/sd-daemon.h>

#include <stdexcept>

namespace orv::http {

Application::Application(Environment environment)
    : environment_(std::move(environment)), logger_("orv.http"),
      routerResponder_([this](Request& request) { return router_.respond(request); }) {
    DotEnv::loadForEnvironment(environment_.name(), {}, &logger_);
    middleware_.use<RequestLogger>();
    middleware_.use<ErrorMiddleware>();
}

Application::~Application() {
    shutdown();
}

std::expected<void, std::error_code> Application::start() {
    {
        std::lock_guard lock(stateMutex_);
        if (started_)
            throw std::logic_error("Application::start called twice");
        started_ = true;
    }
    middleware_.freeze();
    router_.freeze();

    const auto& serve = environment_.serveOptions();
    const std::string host = serve.hostname.value_or(configuration_.hostname);
    const std::uint16_t port = serve.port.value_or(configuration_.port);

    if (serve.ioThreads)
        configuration_.ioThreads = *serve.ioThreads;
    auto server = std::make_unique<Server>(*this, configuration_, [this] {
        logger_.notice("Stop signal received");
        requestStop();
    });
    if (auto started = server->start(host, port); !started)
        return started;
    logger_.notice("Server started on http://" + host + ":" + std::to_string(server->localPort()));
    {
        std::lock_guard lock(stateMutex_);
        server_ = std::move(server);
    }
    if (configuration_.notifySystemd)
        (void)sd_notify(0, "READY=1");
    return {};
}

std::optional<std::uint16_t> Application::localPort() const {
    std::lock_guard lock(stateMutex_);
    if (!server_ || shutDown_)
        return std::nullopt;
    return server_->localPort();
}

std::expected<void, std::error_code> Application::waitForStop() {
    std::unique_lock lock(stateMutex_);
    if (!server_ || shutDown_)
        return std::unexpected(std::make_error_code(std::errc::not_connected));
    stopCondition_.wait(lock, [this] { return stopRequested_; });
    return {};
}

void Application::requestStop() {
    {
        std::lock_guard lock(stateMutex_);
        stopRequested_ = true;
    }
    stopCondition_.notify_all();
}

void Application::shutdown() {
    std::unique_ptr<Server> server;
    {
        std::lock_guard lock(stateMutex_);
        if (shutDown_)
            return;
        shutDown_ = true;
        server = std::move(server_);
    }
    requestStop();
    if (server) {
        if (configuration_.notifySystemd)
            (void)sd_notify(0, "STOPPING=1");
        server->stop();
        logger_.notice("Server stopped");
    }
}

bool Application::isRunning() const {
    std::lock_guard lock(stateMutex_);
    return server_ != nullptr && !shutDown_;
}

bool Application::didShutdown() const {
    std::lock_guard lock(stateMutex_);
    return shutDown_;
}

Response Application::respond(Request& request) {
    try {
        return middleware_.respond(request, routerResponder_);
    } catch (...) {
        return ErrorMiddleware::answer(logger_, std::current_exception());
    }
}

bool Application::checksBeforeBody(const Request& request) const {
    return middleware_.checksBeforeBody(request);
}

std::optional<Response> Application::checkBeforeBody(Request& request) {
    try {
        return middleware_.checkBeforeBody(request);
    } catch (...) {
        return ErrorMiddleware::answer(logger_, std::current_exception());
    }
}

bool Application::runsInline(const Request& request) const {
    if (const Route* route = router_.find(request.method(), request.path());
        route && !route->options.nonBlocking)
        return false;
    return !middleware_.mayBlock(request);
}

} // namespace orv::http
