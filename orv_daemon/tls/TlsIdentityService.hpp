// Keeps the TLS identity the server presents up to date, on a strand of the services loop:
//
//   - at start: the administrator's own certificate and key when both files are there (and
//     good), otherwise the machine CA and its server certificate (made at the first start);
//   - the administrator's directory is watched (inotify, a quarter of a second after the last
//     event): a new good pair is taken at once, a bad one is refused with one line and the one
//     in force is kept; when the pair is removed the machine CA takes over again;
//   - the server certificate is issued again 30 days before it expires (an alarm on the boot
//     clock, so a suspend does not make it late) and about a second after the machine's
//     addresses changed, when the names it should carry differ;
//   - SIGHUP (reloadNow) reads everything again.
//
// Each change publishes a new TlsIdentity (`current()`, from any thread) that the server takes
// for new connections; connections already open keep theirs. Keys are never logged.
#pragma once

#include "platform/AddressMonitor.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/Timekeeper.hpp"
#include "tls/TlsIdentity.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv {
class FileLogger;
}

namespace orv::tls {

// The identity in force, shared by the service that replaces it and whoever reads it (the
// server for each TLS connection, the routes). Safe for any number of threads.
class CurrentIdentity {
public:
    std::shared_ptr<const TlsIdentity> get() const { return value_.load(); }
    void set(std::shared_ptr<const TlsIdentity> identity) { value_.store(std::move(identity)); }

private:
    std::atomic<std::shared_ptr<const TlsIdentity>> value_;
};

class TlsIdentityService {
public:
    struct Options {
        std::filesystem::path machineDirectory;
        std::filesystem::path administratorDirectory;
        std::function<std::string()> hostName;
        std::function<std::vector<boost::asio::ip::address>()> addresses;
        platform::DirectoryWatcherFactory makeWatcher;
        platform::AddressMonitorFactory makeAddressMonitor;
        // After the last event on the administrator's files.
        std::chrono::milliseconds filesSettle{250};
        // After the first of a burst of address changes.
        std::chrono::milliseconds addressesSettle{1000};
    };
    // The machine's own: Paths::machineTlsDirectory(), Paths::administratorTlsDirectory(), the
    // host name and interface addresses of the system, inotify and netlink.
    static Options systemOptions();

    TlsIdentityService(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                       std::shared_ptr<platform::Timekeeper> timekeeper, Options options);
    // Stops.
    ~TlsIdentityService();

    TlsIdentityService(const TlsIdentityService&) = delete;
    TlsIdentityService& operator=(const TlsIdentityService&) = delete;

    // Sets up the identity (on the loop's thread; waits for it), then starts watching. Call it
    // before the server starts, so that its first TLS connection has an identity. Without one
    // (the state directory cannot be read, say) TLS connections are closed until one exists.
    void start();
    // Ends the watches and the alarm; no change is published afterwards. Idempotent.
    void stop();
    // Reads the administrator's files and the machine's names again, logging "Reloading the
    // TLS certificate ({why})".
    void reloadNow(std::string why);

    // Called on the loop after each new identity (set before start).
    void onChange(std::function<void()> changed);

    std::shared_ptr<const TlsIdentity> current() const { return current_->get(); }
    const std::shared_ptr<CurrentIdentity>& identity() const { return current_; }

private:
    struct Impl;
    std::shared_ptr<CurrentIdentity> current_;
    std::shared_ptr<Impl> impl_;
};

} // namespace orv::tls
