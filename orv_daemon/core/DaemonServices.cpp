#include "core/DaemonServices.hpp"

#include "control/BatteryStatus.hpp"
#include "control/KeepAwakeRoutes.hpp"
#include "control/MediaRoutes.hpp"
#include "control/MessageRoutes.hpp"
#include "control/PowerRoutes.hpp"
#include "core/ApplicationAuth.hpp"
#include "core/BrowserGuardMiddleware.hpp"
#include "core/DaemonConfig.hpp"
#include "core/DeviceTokenRoutes.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"
#include "core/VerifiedPasswordCache.hpp"
#include "http/Application.hpp"
#include "platform/linux/LoginConsoleUserQuery.hpp"
#include "platform/linux/LogindInhibitorQuery.hpp"
#include "platform/linux/LogindSessionWatch.hpp"
#include "platform/linux/PasswdUserAccounts.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"
#include "platform/macos/LaunchctlUserLaunch.hpp"
#include "tls/TlsRoutes.hpp"
#include "tls/TransportSecurityMiddleware.hpp"
#include "ui/ControlPage.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/WakeOnLan.hpp>

#include <csignal>
#include <string>

namespace orv {

namespace {

std::shared_ptr<ApiAuthConfigStore> loadedStore(const std::shared_ptr<FileLogger>& logger) {
    auto store = std::make_shared<ApiAuthConfigStore>(
        [logger](std::string_view message) { logger->log(message); });
    store->load();
    return store;
}

// Who is at the screen: logind's seat0, followed on the services loop; the bridge's console
// user and accounts while logind cannot be asked.
std::shared_ptr<SessionPresence> startedPresence(const std::shared_ptr<FileLogger>& logger,
                                                 platform::ServicesLoop& loop,
                                                 const SessionBridge::Platform& bridge,
                                                 std::shared_ptr<platform::Timekeeper> timekeeper) {
    auto presence = std::make_shared<SessionPresence>(
        logger, loop, std::make_shared<platform::LogindSessionWatch>(), bridge.console,
        bridge.accounts, std::move(timekeeper));
    presence->start();
    return presence;
}

// What the session bridge stands on: logind's console user, the account database and the
// per-user launch of the system the build targets.
SessionBridge::Platform sessionPlatform() {
    SessionBridge::Platform result{
        .console = std::make_shared<platform::LoginConsoleUserQuery>(
            std::make_shared<platform::SdLoginView>()),
        .accounts = std::make_shared<platform::PasswdUserAccounts>(),
        .launchForm = nullptr,
    };
#if defined(ORV_TARGET_OS_MACOS)
    result.launchForm = std::make_shared<platform::LaunchctlUserLaunch>();
#else
    result.launchForm = std::make_shared<platform::SetprivUserLaunch>();
#endif
    return result;
}

std::unique_ptr<tls::TlsIdentityService>
makeTlsService(const tls::ModeSetting& mode, const std::shared_ptr<FileLogger>& logger,
               platform::ServicesLoop& loop,
               const std::shared_ptr<platform::Timekeeper>& timekeeper) {
    if (mode.mode == tls::TlsMode::off)
        return nullptr;
    return std::make_unique<tls::TlsIdentityService>(logger, loop, timekeeper,
                                                     tls::TlsIdentityService::systemOptions());
}

// The advertised record: the network metadata and, while TLS is on, "tls" and "tlsfp" (the
// pin of the certificate in force), read afresh whenever the record is computed.
MdnsAdvertiser::Collaborators advertiserCollaborators(const tls::TlsIdentityService* tls) {
    MdnsAdvertiser::Collaborators collaborators;
    std::shared_ptr<tls::CurrentIdentity> identity = tls ? tls->identity() : nullptr;
    collaborators.txtRecord = [identity] {
        MdnsNetworkMetadata::TxtRecord tlsKeys;
        if (const auto current = identity ? identity->get() : nullptr) {
            tlsKeys["tls"] = "1";
            tlsKeys["tlsfp"] = current->pin.text();
        }
        return MdnsNetworkMetadata::txtRecord(tlsKeys);
    };
    return collaborators;
}

// Wakes a machine of this machine's networks: a magic packet to each of their broadcast
// addresses.
std::optional<std::string> wakeOnThisNetwork(const std::string& macText) {
    const auto mac = parseMacAddress(macText);
    if (!mac)
        return "not a MAC address";
    const auto destinations = broadcastAddresses(localIPv4Addresses());
    if (destinations.empty())
        return "this machine has no network to send it on";
    const auto report = sendMagicPackets({*mac}, destinations);
    if (report.packetsSent > 0)
        return std::nullopt;
    std::string problems;
    for (const auto& problem : report.problems)
        problems += (problems.empty() ? "" : "; ") + problem;
    return problems;
}

} // namespace

DaemonServices::DaemonServices(std::shared_ptr<FileLogger> logger, http::Application& app)
    : logger_(std::move(logger)),
      loop_(
          std::string(LaunchdIdentifiers::daemonLabel) + ".services",
          [logger = logger_](std::string_view what) {
              logger->log("Background task failed: " + std::string(what));
          },
          platform::ServicesLoop::Threading::callerRuns),
      timekeeper_(std::make_shared<platform::SystemTimekeeper>()), processLauncher_(loop_),
      derivationPool_(std::make_shared<DerivationPool>()),
      loginThrottle_(std::make_shared<LoginThrottle>(
          [logger = logger_](std::string_view line) { logger->log(line); })),
      store_(loadedStore(logger_)),
      deviceTokens_(std::make_shared<DeviceTokens>(logger_, loop_, Paths::configDirectory())),
      sessionBridge_(std::make_shared<SessionBridge>(logger_, processLauncher_, sessionPlatform())),
      sessionPresence_(startedPresence(logger_, loop_, sessionBridge_->platform(), timekeeper_)),
      powerExecutor_(std::make_shared<MacPowerExecutor>(logger_, sessionBridge_, processLauncher_,
                                                        DaemonConfig::isDryRunEnabled(),
                                                        sessionPresence_)),
      powerDispatcher_(std::make_shared<DelayedPowerDispatcher>(
          logger_, powerExecutor_, loop_, timekeeper_,
          std::make_shared<platform::LogindInhibitorQuery>(), sessionBridge_, sessionPresence_)),
      keepAwake_(std::make_shared<KeepAwakeService>(logger_, sessionBridge_,
                                                    DaemonConfig::isDryRunEnabled(), loop_,
                                                    processLauncher_, timekeeper_)),
      mediaController_(std::make_shared<MacMediaController>(
          logger_, sessionBridge_, DaemonConfig::isDryRunEnabled(), loop_)),
      screenMessages_(std::make_shared<ScreenMessages>(logger_, sessionBridge_, loop_)),
      watcher_(store_, logger_, loop_, deviceTokens_), tlsMode_(tls::readModeSetting()),
      tls_(makeTlsService(tlsMode_, logger_, loop_, timekeeper_)),
      signals_(loop_.context(), SIGTERM, SIGINT, SIGHUP),
      advertiser_(logger_, AppConstants::port, advertiserCollaborators(tls_.get())) {
    app.storage().set<ApiAuthConfigStoreKey>(store_);
    app.storage().set<DerivationPoolKey>(derivationPool_);
    app.storage().set<LoginThrottleKey>(loginThrottle_);
    app.storage().set<DaemonLogKey>(logger_);
    app.storage().set<VerifiedPasswordCacheKey>(std::make_shared<VerifiedPasswordCache>());
    deviceTokens_->refresh();
    app.storage().set<DeviceTokensKey>(deviceTokens_);
    app_ = &app;
    // The browser rule admits the port the server listens on (--port wins over ORV_PORT).
    const BrowserGuardMiddleware::Log log = [logger = logger_](std::string_view line) {
        logger->log(line);
    };
    const auto listeningPort =
        app.environment().serveOptions().port.value_or(app.serverConfiguration().port);
    // With ORV_TLS=required, plain HTTP is refused before anything else looks at a request.
    if (tlsMode_.mode == tls::TlsMode::required)
        app.middleware().use<tls::TransportSecurityMiddleware>(log);
    app.middleware().use<BrowserGuardMiddleware>(makeDaemonBrowserPolicy(listeningPort, log), log);
    app.middleware().use<ControlAuthMiddleware>();
    app.middleware().use<NotFoundMiddleware>();

    // The route table's order: the public routes and the control page, the keep-awake and
    // control-info routes, the power routes, the media routes, the message route, pairing.
    registerPublicRoutes(app);
    registerServerInfoRoute(app, systemServerFacts(DaemonConfig::isDryRunEnabled()));
    tls::registerTlsRoutes(app, tlsMode_.mode, tls_ ? tls_->identity() : nullptr);
    registerControlPageRoutes(app);
    registerKeepAwakeRoutes(app, keepAwake_, sessionBridge_, std::make_shared<BatteryStatus>(),
                            powerDispatcher_, logger_, sessionPresence_);
    registerPowerRoutes(app, powerDispatcher_, sessionBridge_, logger_, sessionPresence_);
    registerMediaRoutes(app, mediaController_, sessionBridge_, logger_);
    registerMessageRoutes(app, screenMessages_, sessionBridge_, logger_);
    registerDeviceTokenRoutes(app, deviceTokens_, store_, logger_);

    // Started before the server, so a password change made while the daemon comes up is not
    // missed once requests are served.
    watcher_.start();

    // The certificate is ready before the server takes its first connection; a new one (a
    // renewal, the administrator's own) goes into the advertisement as well.
    if (tlsMode_.warning)
        logger_->log(*tlsMode_.warning);
    if (tls_) {
        tls_->onChange([this] { advertiser_.refreshRecord(); });
        tls_->start();
        app.serverConfiguration().tlsContext = [identity = tls_->identity()] {
            const auto current = identity->get();
            return current ? current->context : nullptr;
        };
        if (tlsMode_.mode == tls::TlsMode::required)
            logger_->log("TLS required (ORV_TLS=required): plain HTTP serves only /info and "
                         "/ca.crt, and redirects the control page");
    } else {
        logger_->log("TLS off (ORV_TLS=off): plain HTTP only");
    }
}

DaemonServices::~DaemonServices() {
    stop();
    derivationPool_->stop();
    // The tokens keep a strand of the loop: they must not outlive it in the application.
    if (app_ != nullptr)
        app_->storage().set<DeviceTokensKey>(nullptr);
}

void DaemonServices::serverStarted(std::uint16_t port) {
    advertiser_.start(port);
    mqttBridge_ =
        mqtt::MqttBridge::startFromEnvironment(logger_, loop_,
                                               {.power = powerDispatcher_,
                                                .keepAwake = keepAwake_,
                                                .media = mediaController_,
                                                .session = sessionBridge_,
                                                .battery = std::make_shared<BatteryStatus>(),
                                                .presence = sessionPresence_,
                                                .messages = screenMessages_},
                                               wakeOnThisNetwork);
    if (mqttBridge_) {
        // The broker hears "offline" from the daemon itself before the machine goes.
        const std::weak_ptr<mqtt::MqttBridge> bridge = mqttBridge_;
        powerExecutor_->setDeparture({
            .going = [bridge]() -> boost::asio::awaitable<void> {
                if (auto alive = bridge.lock()) {
                    auto going = alive->machineGoingAway();
                    co_await std::move(going);
                }
            },
            .stayed =
                [bridge] {
                    if (auto alive = bridge.lock())
                        alive->machineStayed();
                },
        });
        // Whoever sleeps the machine (the lid, the desktop): "offline" before, if there is
        // time, and a new connection at once after the resume.
        sleepWatcher_ = std::make_unique<platform::LogindSleepWatcher>(
            loop_.executor(), [bridge](bool sleeping) {
                auto alive = bridge.lock();
                if (!alive)
                    return;
                if (sleeping)
                    alive->machineSleeping();
                else
                    alive->machineResumed();
            });
        sleepWatcher_->start();
        // The other machines on this network, which Home Assistant may not reach to wake.
        if (!MdnsAdvertiser::isMdnsDisabled()) {
            neighbours_ = std::make_unique<mqtt::NeighbourBrowser>(
                loop_.executor(), [bridge](std::vector<mqtt::Neighbour> found) {
                    if (auto alive = bridge.lock())
                        alive->setNeighbours(std::move(found));
                });
            if (!neighbours_->start())
                logger_->log("MQTT bridge: cannot browse for other machines to wake");
        }
    }
}

void DaemonServices::run() {
    waitForSignal();
    loop_.run();
}

void DaemonServices::waitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
        if (ec || stopped_)
            return;
        if (number == SIGHUP) {
            watcher_.reloadNow("SIGHUP");
            if (tls_)
                tls_->reloadNow("SIGHUP");
            return waitForSignal();
        }
        stop();
        loop_.stop();
    });
}

void DaemonServices::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // First, so that no waiting power action starts while the daemon goes down.
    powerDispatcher_->stop();
    // The broker hears "offline" while the services still answer.
    if (sleepWatcher_)
        sleepWatcher_->stop();
    if (neighbours_)
        neighbours_->stop();
    if (mqttBridge_)
        mqttBridge_->stop();
    advertiser_.stop();
    // Its helper gets SIGTERM, and no later request starts another.
    keepAwake_->stop();
    // Its bus connection goes; nothing is watched any more.
    sessionPresence_->stop();
    // A SIGHUP from now on is ignored rather than ending the daemon by its default action.
    boost::system::error_code ignored;
    signals_.remove(SIGHUP, ignored);
    std::signal(SIGHUP, SIG_IGN);
    watcher_.stop();
    if (tls_)
        tls_->stop();
}

} // namespace orv
