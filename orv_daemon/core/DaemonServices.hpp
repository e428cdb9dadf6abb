// The daemon's composition root: every service the daemon runs, created once in start-up
// order as the members below, in declaration order, so that destruction takes them down in the
// reverse order. The daemon's entry point (Daemon.cpp) creates one after the HTTP application,
// starts the server, runs the services loop on its main thread (`run`), and calls `stop` on
// every way out, the failure path included.
//
// One way of running work (see the README's "Architecture"): the services loop, run by the
// main thread, owns every event source of the daemon's own (signals, the password-file
// watcher, timers and alarms, child processes); the control services are coroutines on their
// strands of it; HTTP requests are coroutines on the I/O threads that await them; the
// derivation pool's threads do the one piece of processor work (key derivations); the mDNS
// advertiser keeps the one thread its library needs.
//
// Where new things go:
//   - a new service is a member here, declared at its place in the start-up order, built in
//     the constructor's initialiser list from the members it needs (the log, the services loop,
//     the timekeeper, the process launcher, other services), and, if it must be taken down
//     explicitly, called from `stop` in the documented stop order;
//   - its operations are coroutines (boost::asio::awaitable) that run on a strand of `loop_`
//     and resume their caller on its own executor; it starts no thread of its own and blocks
//     no thread;
//   - a new group of routes is one `register…Routes(app, services…)` function in the service's
//     own folder (like registerPublicRoutes), called from the constructor in route-table order;
//     routes hold services that live on the loop by weak pointer.
#pragma once

#include "advertising/MdnsAdvertiser.hpp"
#include "control/DelayedPowerDispatcher.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/MacMediaController.hpp"
#include "control/MacPowerExecutor.hpp"
#include "control/ScreenMessages.hpp"
#include "control/SessionBridge.hpp"
#include "control/SessionPresence.hpp"
#include "core/ApiAuthConfigWatcher.hpp"
#include "core/DerivationPool.hpp"
#include "core/DeviceTokens.hpp"
#include "core/LoginThrottle.hpp"
#include "mqtt/MqttBridge.hpp"
#include "mqtt/NeighbourBrowser.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/Timekeeper.hpp"
#include "platform/linux/LogindSleepWatcher.hpp"
#include "platform/linux/SpawnProcessLauncher.hpp"
#include "tls/TlsIdentityService.hpp"
#include "tls/TlsMode.hpp"

#include <boost/asio/signal_set.hpp>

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
    // control services, registers the routes, creates and starts the password-file watcher,
    // and starts watching SIGTERM, SIGINT and SIGHUP. Call it after the log's start-up lines
    // and before the server starts.
    DaemonServices(std::shared_ptr<FileLogger> logger, http::Application& app);
    // stop(), then every member goes in the reverse order of creation. The application's
    // server must have been shut down before (its requests may wait for these services).
    ~DaemonServices();

    DaemonServices(const DaemonServices&) = delete;
    DaemonServices& operator=(const DaemonServices&) = delete;

    // Called once the server listens (after its log lines): advertises `port` and starts the
    // MQTT bridge.
    void serverStarted(std::uint16_t port);

    // Runs the services loop on the calling thread (the main thread) until SIGTERM or SIGINT;
    // SIGHUP reloads the password file. The stop sequence has run when it returns.
    void run();

    // Takes the services down in the stop order; the same for a normal stop and for a failed
    // start. Idempotent; on the loop's thread or while no thread runs the loop.
    void stop();

    platform::ServicesLoop& loop() { return loop_; }
    platform::ProcessLauncher& processLauncher() { return processLauncher_; }

private:
    void waitForSignal();

    std::shared_ptr<FileLogger> logger_;
    platform::ServicesLoop loop_;
    std::shared_ptr<platform::Timekeeper> timekeeper_;
    platform::SpawnProcessLauncher processLauncher_;
    std::shared_ptr<DerivationPool> derivationPool_;
    std::shared_ptr<LoginThrottle> loginThrottle_;
    std::shared_ptr<ApiAuthConfigStore> store_;
    // The tokens of paired devices, beside the password file.
    std::shared_ptr<DeviceTokens> deviceTokens_;
    // The control services, in the order they are created.
    std::shared_ptr<SessionBridge> sessionBridge_;
    // Who is at the screen, followed through logind's signals on the services loop.
    std::shared_ptr<SessionPresence> sessionPresence_;
    std::shared_ptr<MacPowerExecutor> powerExecutor_;
    std::shared_ptr<DelayedPowerDispatcher> powerDispatcher_;
    std::shared_ptr<KeepAwakeService> keepAwake_;
    std::shared_ptr<MacMediaController> mediaController_;
    std::shared_ptr<ScreenMessages> screenMessages_;
    ApiAuthConfigWatcher watcher_;
    // ORV_TLS, and the certificate the server presents over TLS (none with ORV_TLS=off).
    tls::ModeSetting tlsMode_;
    std::unique_ptr<tls::TlsIdentityService> tls_;
    // SIGTERM and SIGINT stop the daemon, SIGHUP reloads the password file and the TLS
    // certificate.
    boost::asio::signal_set signals_;
    // Advertises nothing until the server listens. Its worker thread is the one thread that
    // the publisher library needs of its own.
    MdnsAdvertiser advertiser_;
    // On a broker when ORV_MQTT_URL says so; started once the server listens.
    std::shared_ptr<mqtt::MqttBridge> mqttBridge_;
    // With the bridge: logind's word that the machine sleeps or woke up.
    std::unique_ptr<platform::LogindSleepWatcher> sleepWatcher_;
    // With the bridge (and mDNS not disabled): the machines it offers to wake.
    std::unique_ptr<mqtt::NeighbourBrowser> neighbours_;
    bool stopped_ = false;
    // The application whose storage holds services of this loop; they leave it with us.
    http::Application* app_ = nullptr;
};

} // namespace orv
