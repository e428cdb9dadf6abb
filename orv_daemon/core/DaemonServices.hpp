// The daemon's composition root: every service the daemon runs, created once in start-up
// order as the members below, in declaration order, so that destruction takes them down in the
// reverse order. The daemon's entry point (Daemon.cpp) creates one after the HTTP application,
// starts the server, and calls `stop` on every way out, the failure path included.
//
// Where new things go:
//   - a new service is a member here, declared at its place in the start-up order, built in
//     the constructor's initialiser list from the members it needs (the log, the services loop,
//     the process launcher, other services), and, if it must be taken down explicitly, called
//     from `stop` in the documented stop order;
//   - background work (timers, serial queues, waiting for child processes, watching files)
//     runs on `loop_`, through a platform::SerialQueue on it or the process launcher; a service
//     starts no thread of its own;
//   - a new group of routes is one `register…Routes(app, services…)` function in the service's
//     own folder (like registerPublicRoutes), called from the constructor in route-table order.
#pragma once

#include "advertising/MdnsAdvertiser.hpp"
#include "control/DelayedPowerDispatcher.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/MacMediaController.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/SessionBridge.hpp"
#include "core/ApiAuthConfigWatcher.hpp"
#include "core/DerivationPool.hpp"
#include "core/LoginThrottle.hpp"
#include "core/ReloadSignal.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/SpawnProcessLauncher.hpp"

#include <cstdint>
#include <memory>

namespace orv {

class ApiAuthConfigStore;
class FileLogger;

namespace http {
class Application;
}

class DaemonServices {
public:
    // Creates the password store (and loads it), registers it and the middleware, creates the
    // control services, registers the routes, and creates and starts the password-file watcher.
    // Call it after the log's start-up lines and before the server starts.
    DaemonServices(std::shared_ptr<FileLogger> logger, http::Application& app, std::uint16_t port);
    // stop(), then every member goes in the reverse order of creation.
    ~DaemonServices();

    DaemonServices(const DaemonServices&) = delete;
    DaemonServices& operator=(const DaemonServices&) = delete;

    // Called once the server listens (after its log line): starts advertising.
    void serverStarted();

    // Takes the services down in the stop order; the same for a normal stop and for a failed
    // start. Idempotent.
    void stop();

    platform::ServicesLoop& loop() { return loop_; }
    platform::ProcessLauncher& processLauncher() { return processLauncher_; }

private:
    std::shared_ptr<FileLogger> logger_;
    std::uint16_t port_;
    platform::ServicesLoop loop_;
    platform::SpawnProcessLauncher processLauncher_;
    std::shared_ptr<DerivationPool> derivationPool_;
    std::shared_ptr<LoginThrottle> loginThrottle_;
    std::shared_ptr<ApiAuthConfigStore> store_;
    // The control services, in the order they are created.
    std::shared_ptr<SessionBridge> sessionBridge_;
    std::shared_ptr<MacPowerExecutor> powerExecutor_;
    std::shared_ptr<DelayedPowerDispatcher> powerDispatcher_;
    std::shared_ptr<KeepAwakeService> keepAwake_;
    std::shared_ptr<MacMediaController> mediaController_;
    ApiAuthConfigWatcher watcher_;
    ReloadSignal reloadSignal_; // SIGHUP reloads the password file
    // Advertises nothing until the server listens. Its worker thread is the one thread that
    // the publisher library needs of its own.
    MdnsAdvertiser advertiser_;
    bool stopped_ = false;
};

} // namespace orv
