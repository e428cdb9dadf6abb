// Makes the daemon discoverable: one DNS-SD service "Orvane Server" of type "_orv._tcp" in
// "local." on the daemon's HTTP port, with the TXT record of MdnsNetworkMetadata.
//
// The publication lives on a worker thread of its own, "MdnsAdvertiser", running the event loop
// on which the publisher's callbacks, the collision retries and the network-change watch
// arrive. On a name collision the service is published again, up to six attempts in all, after
// 0.5, 1.0, 1.5, 2.0 and 2.0 seconds; from the fourth attempt on its name carries the computer
// name: "Orvane Server (Studio)". When the set of interfaces changes, the TXT record is updated
// in place about a second later. When the mDNS responder (avahi-daemon) is missing or restarts,
// the advertiser waits for it and publishes again. The HTTP server never waits for any of it.
//
// Every event is one line in the daemon's log, starting with "mDNS". ORV_MDNS_DISABLED=1 (that
// exact text) turns advertising off.
#pragma once

#include "advertising/MdnsNetworkMetadata.hpp"
#include "advertising/MdnsPublisher.hpp"
#include "advertising/NetworkChangeMonitor.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orv {

class FileLogger;

class MdnsAdvertiser {
public:
    // Where the advertiser's outside facts come from and where they go. Each is used on the
    // worker thread, except `txtRecord`, which start() calls on its caller's thread first.
    struct Collaborators {
        MdnsPublisherFactory makePublisher = makeAvahiPublisher;
        std::function<MdnsNetworkMetadata::TxtRecord()> txtRecord = [] {
            return MdnsNetworkMetadata::txtRecord();
        };
        // May be empty, or return nullptr: the TXT record then stays as first published.
        NetworkChangeMonitorFactory makeChangeMonitor = makeNetlinkChangeMonitor;
    };

    // Publication attempts allowed when names collide.
    static constexpr std::int64_t maxPublishAttempts = 6;
    // How long stop() waits for the worker at most.
    static constexpr std::chrono::seconds stopTimeout{5};
    // The worker checks for a stop request at least this often.
    static constexpr std::chrono::milliseconds workerWakeInterval{500};
    // A TXT record is computed again this long after the first of a burst of network changes.
    static constexpr std::chrono::milliseconds networkSettleDelay{1000};

    MdnsAdvertiser(std::shared_ptr<FileLogger> logger, std::uint16_t port);
    MdnsAdvertiser(std::shared_ptr<FileLogger> logger, std::uint16_t port,
                   Collaborators collaborators);
    // Stops a running advertiser.
    ~MdnsAdvertiser();

    MdnsAdvertiser(const MdnsAdvertiser&) = delete;
    MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

    // Computes the TXT record and starts the worker, which publishes; returns at once. Logs
    // "mDNS advertising disabled (ORV_MDNS_DISABLED=1)" instead when advertising is off. Does
    // nothing while the worker runs.
    void start();
    // The same on `publishedPort` (the port the server really listens on) instead of the one
    // given at construction.
    void start(std::uint16_t publishedPort) {
        port = publishedPort;
        start();
    }
    // Withdraws the service, ends the worker and logs "mDNS advertising stopped"; waits at most
    // stopTimeout for the worker. Does nothing (and logs nothing) when no worker runs. The
    // advertiser may be started again afterwards.
    void stop();

    // Computes the TXT record again soon, on the worker, and updates the published one in place
    // when it differs (the TLS certificate's pin changed, say). Safe from any thread; does
    // nothing while no worker runs.
    void refreshRecord();

    // ORV_MDNS_DISABLED is exactly "1".
    static bool isMdnsDisabled();
    // The instance name of a (0-based) attempt: the service name, and from attempt 3 on the
    // service name with the TXT record's "hostname" (or "Mac") in parentheses, the computer
    // name shortened where the whole would not fit in a DNS label (63 bytes).
    static std::string serviceName(std::int64_t attempt, const MdnsNetworkMetadata::TxtRecord& txt);
    // Seconds before the attempt with this (0-based) number: min(attempt × 0.5, 2.0).
    static double retryDelay(std::int64_t attempt);

private:
    class Worker;

    std::shared_ptr<FileLogger> logger;
    std::uint16_t port;
    Collaborators collaborators;
    // Both set by start() and cleared by stop(), on the thread calling them; `worker` is also
    // read by refreshRecord() from any thread, under `workerLock`.
    std::mutex workerLock;
    std::shared_ptr<Worker> worker;
    std::thread workerThread;
};

} // namespace orv
