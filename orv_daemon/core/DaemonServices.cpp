#include "core/DaemonServices.hpp"

#include "core/ApplicationAuth.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <string>

namespace orv {

namespace {

std::shared_ptr<ApiAuthConfigStore> loadedStore(const std::shared_ptr<FileLogger>& logger) {
    auto store = std::make_shared<ApiAuthConfigStore>(
        [logger](std::string_view message) { logger->log(message); });
    store->load();
    return store;
}

} // namespace

DaemonServices::DaemonServices(std::shared_ptr<FileLogger> logger, http::Application& app,
                               std::uint16_t port)
    : logger_(std::move(logger)), port_(port),
      loop_(std::string(LaunchdIdentifiers::daemonLabel) + ".services",
            [logger = logger_](std::string_view what) {
                logger->log("Background task failed: " + std::string(what));
            }),
      processLauncher_(loop_), derivationPool_(std::make_shared<DerivationPool>()),
      loginThrottle_(std::make_shared<LoginThrottle>(
          [logger = logger_](std::string_view line) { logger->log(line); })),
      store_(loadedStore(logger_)), watcher_(store_, logger_, loop_),
      reloadSignal_(loop_, [this] { watcher_.reloadNow("SIGHUP"); }) {
    app.storage().set<ApiAuthConfigStoreKey>(store_);
    app.storage().set<DerivationPoolKey>(derivationPool_);
    app.storage().set<LoginThrottleKey>(loginThrottle_);
    app.middleware().use<ControlAuthMiddleware>();
    app.middleware().use<NotFoundMiddleware>();

    registerPublicRoutes(app);

    // Started before the server, so a password change made while the daemon comes up is not
    // missed once requests are served.
    watcher_.start();
}

DaemonServices::~DaemonServices() {
    stop();
    derivationPool_->stop();
}

void DaemonServices::serverStarted() {}

void DaemonServices::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    reloadSignal_.stop();
    watcher_.stop();
}

} // namespace orv
