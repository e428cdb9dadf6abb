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
    auto server = std::make_unique<Server>(*this, configuration_);
    if (auto started = server->start(host, port); !started)
        return started;
    logger_.notice("Server started on http://" + host + ":" +
                   std::to_string(server->localEndpoints().front().port()));
    {
        std::lock_guard lock(stateMutex_);
        server_ = std::move(server);
    }
    if (configuration_.notifySystemd)
        (void)sd_notify(0, "READY=1");
    return {};
}

std::optional<std::uint16_t> Application::localPort() const {
    const auto endpoints = localEndpoints();
    if (endpoints.empty())
        return std::nullopt;
    return endpoints.front().port();
}

std::vector<boost::asio::ip::tcp::endpoint> Application::localEndpoints() const {
    std::lock_guard lock(stateMutex_);
    if (!server_ || shutDown_)
        return {};
    return server_->localEndpoints();
}

std::optional<std::error_code> Application::dualStackFailure() const {
    std::lock_guard lock(stateMutex_);
    if (!server_ || shutDown_)
        return std::nullopt;
    return server_->dualStackFailure();
}

void Application::shutdown() {
    Server* server = nullptr;
    {
        std::lock_guard lock(stateMutex_);
        if (shutDown_)
            return;
        shutDown_ = true;
        server = server_.get();
    }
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

Task<Response> Application::respond(Request& request) {
    std::exception_ptr error;
    try {
        co_return co_await middleware_.respond(request, routerResponder_);
    } catch (...) {
        error = std::current_exception();
    }
    co_return ErrorMiddleware::answer(logger_, error);
}

bool Application::checksBeforeBody(const Request& request) const {
    return middleware_.checksBeforeBody(request);
}

Task<std::optional<Response>> Application::checkBeforeBody(Request& request) {
    std::exception_ptr error;
    try {
        co_return co_await middleware_.checkBeforeBody(request);
    } catch (...) {
        error = std::current_exception();
    }
    co_return ErrorMiddleware::answer(logger_, error);
}

} // namespace orv::http
