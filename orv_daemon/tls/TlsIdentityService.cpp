#include "tls/TlsIdentityService.hpp"

#include "tls/AdministratorCredentials.hpp"
#include "tls/CertificateNames.hpp"
#include "tls/MachineCredentials.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace orv::tls {

namespace {

// Renewal is checked again at most this often, and waited for at most this long at once (a
// wall clock that moved is read again then).
constexpr std::chrono::minutes shortestRenewalWait{1};
constexpr std::chrono::hours longestRenewalWait{24 * 365};
// A certificate that could not be made is tried again after this long (and at every change).
constexpr std::chrono::minutes retryAfterFailure{10};

} // namespace

struct TlsIdentityService::Impl : std::enable_shared_from_this<TlsIdentityService::Impl> {
    using Strand = platform::ServicesLoop::Strand;
    using Timer = boost::asio::basic_waitable_timer<
        std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

    Impl(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
         std::shared_ptr<platform::Timekeeper> timekeeper, Options options,
         std::shared_ptr<CurrentIdentity> current)
        : logger(std::move(logger)), loop(loop), timekeeper(std::move(timekeeper)),
          options(std::move(options)), current(std::move(current)), strand(loop.makeStrand()),
          filesTimer(strand), addressesTimer(strand), machine(this->options.machineDirectory) {}

    void log(const std::string& line) { logger->log(line); }
    // Validity and renewal are reckoned on the timekeeper's wall clock.
    Clock::time_point wallNow() const { return timekeeper->now().wall; }

    // On the loop's thread.
    void start() {
        if (started)
            return;
        started = true;
        reloadAll();
        if (options.makeWatcher) {
            watcher = options.makeWatcher();
            if (watcher) {
                auto result = watcher->start(
                    options.administratorDirectory, strand,
                    [weak = weak_from_this()](const std::vector<std::filesystem::path>&) {
                        if (auto self = weak.lock())
                            self->administratorFilesChanged();
                    });
                if (!result)
                    watcher.reset();
            }
            if (!watcher)
                log("Warning: cannot watch " + options.administratorDirectory.string() +
                    " for TLS certificates; a new one is taken at the next restart or SIGHUP");
        }
        if (options.makeAddressMonitor)
            addressMonitor = options.makeAddressMonitor(strand, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->addressesChanged();
            });
        try {
            alarm = timekeeper->makeAlarm(strand);
            boost::asio::co_spawn(strand, renewals(shared_from_this()),
                                  platform::reportingFailures);
        } catch (const std::exception& error) {
            log(std::string(
                    "Warning: the TLS certificate cannot be renewed while the daemon runs: ") +
                error.what());
        }
    }

    void stop() {
        stopped = true;
        if (watcher) {
            watcher->stop();
            watcher.reset();
        }
        addressMonitor.reset();
        filesTimer.cancel();
        addressesTimer.cancel();
        if (alarm)
            alarm->cancel();
    }

    void administratorFilesChanged() {
        if (stopped)
            return;
        filesTimer.expires_after(options.filesSettle);
        filesTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->stopped)
                return;
            self->log("Reloading the TLS certificate (its files changed)");
            self->reloadAll();
        });
    }

    void addressesChanged() {
        if (stopped || addressesPending)
            return;
        addressesPending = true;
        addressesTimer.expires_after(options.addressesSettle);
        addressesTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->addressesPending = false;
            if (ec || self->stopped)
                return;
            self->refreshMachine();
        });
    }

    boost::asio::awaitable<void> renewals(std::shared_ptr<Impl> self) {
        while (!self->stopped) {
            const auto now = self->timekeeper->now();
            auto wait =
                std::chrono::duration_cast<std::chrono::nanoseconds>(self->renewalDue - now.wall);
            wait =
                std::clamp<std::chrono::nanoseconds>(wait, shortestRenewalWait, longestRenewalWait);
            const bool due = co_await self->alarm->waitUntil(now.boot + wait);
            if (self->stopped)
                co_return;
            if (due && wallNow() >= self->renewalDue)
                self->refreshMachine();
        }
    }

    // A new renewal time: the waiting alarm starts over with it.
    void renewAt(Clock::time_point due) {
        renewalDue = due;
        if (alarm)
            alarm->cancel();
    }

    void reloadAll() {
        const auto now = wallNow();
        auto administrator = loadAdministratorPair(options.administratorDirectory, now);
        if (administrator && *administrator) {
            if (useAdministrator(std::move(**administrator)))
                return;
        } else if (!administrator) {
            log("Warning: refused the administrator's TLS certificate (" + administrator.error() +
                "); " +
                (source == TlsIdentity::Source::administrator ? "keeping the one in force"
                                                              : "using the machine CA"));
            if (source == TlsIdentity::Source::administrator)
                return;
        } else if (source == TlsIdentity::Source::administrator) {
            log("The administrator's TLS certificate was removed; using the machine CA");
        }
        useMachine(now, true);
    }

    void refreshMachine() {
        if (source == TlsIdentity::Source::machine || !current->get())
            useMachine(wallNow(), false);
    }

    bool useAdministrator(AdministratorPair pair) {
        std::shared_ptr<boost::asio::ssl::context> context;
        try {
            context = makeServerContext(pair.chain, pair.key.get());
        } catch (const std::exception& error) {
            log(std::string("Warning: refused the administrator's TLS certificate (") +
                error.what() + "); " +
                (source == TlsIdentity::Source::administrator ? "keeping the one in force"
                                                              : "using the machine CA"));
            return source == TlsIdentity::Source::administrator;
        }
        if (pair.warning)
            log(*pair.warning);
        X509* leaf = pair.chain.front().get();
        X509* last = pair.chain.back().get();
        const bool rootIncluded = pair.chain.size() > 1 && isSelfSignedAuthority(last);
        auto identity = std::make_shared<TlsIdentity>(TlsIdentity{
            .source = TlsIdentity::Source::administrator,
            .context = std::move(context),
            .pin = KeyPin::ofSubjectPublicKeyInfo(subjectPublicKeyInfo(leaf)),
            .authorityDer = rootIncluded ? certificateDer(last) : std::vector<std::uint8_t>{},
            .certificateExpiry = notAfter(leaf),
        });
        log("Using the administrator's TLS certificate for " + subjectAltNames(leaf).describe() +
            " (fingerprint " + identity->pin.shortCode() + ", valid until " +
            isoTime(identity->certificateExpiry) + ")");
        source = TlsIdentity::Source::administrator;
        publish(std::move(identity));
        renewAt(Clock::time_point::max());
        return true;
    }

    void useMachine(Clock::time_point now, bool reloaded) {
        const bool wasMachine = source == TlsIdentity::Source::machine && current->get();
        try {
            const auto outcome = machine.refresh(options.hostName(), options.addresses(), now);
            for (const auto& line : outcome.lines)
                log(line);
            if (outcome.authorityMade || outcome.certificateIssued || !wasMachine || reloaded) {
                auto identity = std::make_shared<TlsIdentity>(TlsIdentity{
                    .source = TlsIdentity::Source::machine,
                    .context = makeServerContext(machine.chain(), machine.certificateKey()),
                    .pin =
                        KeyPin::ofSubjectPublicKeyInfo(subjectPublicKeyInfo(machine.authority())),
                    .authorityDer = certificateDer(machine.authority()),
                    .certificateExpiry = notAfter(machine.certificate()),
                });
                source = TlsIdentity::Source::machine;
                publish(std::move(identity));
            }
            renewAt(machine.renewalDue());
        } catch (const std::exception& error) {
            log(std::string("Failed to prepare the TLS certificate: ") + error.what() +
                (current->get() ? "; keeping the one in force"
                                : "; HTTPS is unavailable until it can be made"));
            // Tried again at the next change, SIGHUP, or in a while.
            renewAt(wallNow() + retryAfterFailure);
        }
    }

    void publish(std::shared_ptr<const TlsIdentity> identity) {
        current->set(std::move(identity));
        if (changed)
            changed();
    }

    const std::shared_ptr<FileLogger> logger;
    platform::ServicesLoop& loop;
    const std::shared_ptr<platform::Timekeeper> timekeeper;
    const Options options;
    const std::shared_ptr<CurrentIdentity> current;
    Strand strand;
    Timer filesTimer;
    Timer addressesTimer;
    MachineCredentials machine;
    std::function<void()> changed;
    std::unique_ptr<platform::DirectoryWatcher> watcher;
    std::unique_ptr<platform::AddressMonitor> addressMonitor;
    std::unique_ptr<platform::Alarm> alarm;
    Clock::time_point renewalDue = Clock::time_point::max();
    TlsIdentity::Source source = TlsIdentity::Source::machine;
    bool addressesPending = false;
    bool started = false;
    bool stopped = false;
};

TlsIdentityService::Options TlsIdentityService::systemOptions() {
    return Options{
        .machineDirectory = Paths::machineTlsDirectory(),
        .administratorDirectory = Paths::administratorTlsDirectory(),
        .hostName = currentHostName,
        .addresses = currentInterfaceAddresses,
        .makeWatcher = platform::makeDirectoryWatcher,
        .makeAddressMonitor = platform::makeAddressMonitor,
    };
}

TlsIdentityService::TlsIdentityService(std::shared_ptr<FileLogger> logger,
                                       platform::ServicesLoop& loop,
                                       std::shared_ptr<platform::Timekeeper> timekeeper,
                                       Options options)
    : current_(std::make_shared<CurrentIdentity>()),
      impl_(std::make_shared<Impl>(std::move(logger), loop, std::move(timekeeper),
                                   std::move(options), current_)) {}

TlsIdentityService::~TlsIdentityService() {
    stop();
}

void TlsIdentityService::onChange(std::function<void()> changed) {
    impl_->loop.runAndWait([&] { impl_->changed = std::move(changed); });
}

void TlsIdentityService::start() {
    impl_->loop.runAndWait([this] { impl_->start(); });
}

void TlsIdentityService::stop() {
    impl_->loop.runAndWait([this] { impl_->stop(); });
}

void TlsIdentityService::reloadNow(std::string why) {
    boost::asio::post(impl_->strand, [impl = impl_, why = std::move(why)] {
        if (impl->stopped || !impl->started)
            return;
        impl->log("Reloading the TLS certificate (" + why + ")");
        impl->reloadAll();
    });
}

} // namespace orv::tls
