#include "advertising/MdnsAdvertiser.hpp"

#include "advertising/MdnsEventLoop.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <semaphore>

namespace orv {

namespace {

// The longest instance name DNS allows (one label).
constexpr std::size_t maxServiceNameBytes = 63;

// `text` cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::string interfaceList(const MdnsNetworkMetadata::TxtRecord& txt) {
    std::string list;
    for (std::size_t i = 0;; ++i) {
        const auto nic = txt.find("nic" + std::to_string(i));
        if (nic == txt.end()) {
            break;
        }
        list += (i == 0 ? "" : ", ") + nic->second;
    }
    return list.empty() ? "none" : list;
}

} // namespace

// Everything that lives on the worker thread, shared by the thread and the advertiser so that a
// worker that outlives stop()'s wait still has all it touches.
class MdnsAdvertiser::Worker final : public MdnsPublisher::Delegate {
public:
    Worker(std::shared_ptr<FileLogger> logger, const Collaborators& collaborators)
        : logger(std::move(logger)), collaborators(collaborators) {}

    // The thread's body: publishes, runs the loop until stop is requested, withdraws.
    void runWorker(MdnsNetworkMetadata::TxtRecord txt, std::uint16_t port) {
        try {
            pendingTxt = std::move(txt);
            pendingPort = port;
            publishAttempt = 0;
            netService = collaborators.makePublisher(loop, *this);
            if (collaborators.makeChangeMonitor) {
                changeMonitor = collaborators.makeChangeMonitor(loop, [this] { networkChanged(); });
                if (!changeMonitor) {
                    logger->log("mDNS cannot watch network changes; the TXT record stays as first "
                                "published");
                }
            }
            publish();
            while (!isStopping()) {
                loop.runFor(workerWakeInterval);
                if (refreshRequested.exchange(false)) {
                    refreshTxtRecord("for a changed TLS certificate");
                }
            }
        } catch (const std::exception& error) {
            logger->log(std::string("mDNS advertising failed: ") + error.what());
        }
        retryTimer.reset();
        settleTimer.reset();
        changeMonitor.reset();
        if (netService) {
            netService->withdraw();
            netService.reset();
        }
        exitSemaphore.release();
    }

    // From the thread calling stop(): sets the flag and ends the loop's current wait, so the
    // worker sees the flag at once rather than at the end of its slice.
    void requestStop() {
        {
            std::lock_guard guard(stateLock);
            stopping = true;
        }
        wakeRunLoop();
    }

    // From any thread: the TXT record is computed again on the worker.
    void requestRefresh() {
        refreshRequested.store(true);
        wakeRunLoop();
    }

    bool waitForExit(std::chrono::seconds timeout) {
        return exitSemaphore.try_acquire_for(timeout);
    }

private:
    void wakeRunLoop() { loop.wake(); }

    bool isStopping() {
        std::lock_guard guard(stateLock);
        return stopping;
    }

    void publish() {
        retryTimer.reset();
        netService->publish({
            .name = serviceName(publishAttempt, pendingTxt),
            .type = std::string(AppConstants::mdnsServiceType),
            .domain = "local",
            .port = pendingPort,
            .txt = pendingTxt,
        });
    }

    void netServiceDidPublish(const std::string& name) override {
        logger->log("mDNS service published: " + name + " (" +
                    std::string(AppConstants::mdnsServiceType) + ") on port " +
                    std::to_string(pendingPort));
    }

    void netServiceDidNotPublish(int code) override { handlePublishFailure(code); }

    void handlePublishFailure(int code) {
        if (code == MdnsPublisher::nameCollision) {
            if (publishAttempt < maxPublishAttempts - 1) {
                scheduleRetry(code);
                return;
            }
            logger->log("mDNS publish failed (error " + std::to_string(code) +
                        ", name collision): another Orvane Server instance may already be "
                        "advertising on this Mac");
            return;
        }
        logger->log("mDNS publish failed (error " + std::to_string(code) + ")");
    }

    void scheduleRetry(int code) {
        ++publishAttempt;
        const double delay = retryDelay(publishAttempt);
        char delayText[32];
        std::snprintf(delayText, sizeof delayText, "%.1f", delay);
        logger->log("mDNS publish collision (error " + std::to_string(code) + "); retrying in " +
                    delayText + "s as '" + serviceName(publishAttempt, pendingTxt) + "' (" +
                    std::to_string(publishAttempt + 1) + "/" + std::to_string(maxPublishAttempts) +
                    ")");
        retryTimer = loop.addTimer(std::chrono::duration<double>(delay), [this] { publish(); });
    }

    void responderAvailabilityChanged(bool available) override {
        if (!available) {
            logger->log(
                "mDNS responder not available (is avahi-daemon running?); publishing once it is");
            return;
        }
        logger->log("mDNS responder available again; publishing '" +
                    serviceName(publishAttempt, pendingTxt) + "'");
    }

    void networkChanged() {
        if (!settleTimer || !settleTimer->isPending()) {
            settleTimer = loop.addTimer(
                networkSettleDelay, [this] { refreshTxtRecord("for changed network interfaces"); });
        }
    }

    // The record on the network changes in place; the service stays where it is.
    void refreshTxtRecord(const std::string& why) {
        auto fresh = collaborators.txtRecord();
        if (fresh == pendingTxt) {
            return;
        }
        pendingTxt = std::move(fresh);
        const int result = netService->updateTxtRecord(pendingTxt);
        if (result != 0) {
            logger->log("mDNS TXT record update failed (error " + std::to_string(result) + ")");
            return;
        }
        logger->log("mDNS TXT record updated " + why +
                    " (interfaces: " + interfaceList(pendingTxt) + ")");
    }

    const std::shared_ptr<FileLogger> logger;
    const Collaborators collaborators;
    MdnsEventLoop loop; // before everything that is registered on it

    std::binary_semaphore exitSemaphore{0};
    std::atomic<bool> refreshRequested{false};
    std::mutex stateLock; // guards `stopping`
    bool stopping = false;

    // Worker thread only.
    std::unique_ptr<MdnsPublisher> netService;
    std::unique_ptr<NetworkChangeMonitor> changeMonitor;
    std::int64_t publishAttempt = 0;
    MdnsNetworkMetadata::TxtRecord pendingTxt;
    std::uint16_t pendingPort = 0;
    std::unique_ptr<MdnsEventLoop::Timer> retryTimer;
    std::unique_ptr<MdnsEventLoop::Timer> settleTimer;
};

MdnsAdvertiser::MdnsAdvertiser(std::shared_ptr<FileLogger> logger, std::uint16_t port)
    : MdnsAdvertiser(std::move(logger), port, Collaborators{}) {}

MdnsAdvertiser::MdnsAdvertiser(std::shared_ptr<FileLogger> logger, std::uint16_t port,
                               Collaborators collaborators)
    : logger(std::move(logger)), port(port), collaborators(std::move(collaborators)) {}

MdnsAdvertiser::~MdnsAdvertiser() {
    stop();
}

bool MdnsAdvertiser::isMdnsDisabled() {
    const char* value = std::getenv("ORV_MDNS_DISABLED");
    return value != nullptr && std::string_view(value) == "1";
}

std::string MdnsAdvertiser::serviceName(std::int64_t attempt,
                                        const MdnsNetworkMetadata::TxtRecord& txt) {
    const std::string base(AppConstants::mdnsServiceName);
    if (attempt < 3) {
        return base;
    }
    const auto hostname = txt.find("hostname");
    const std::string computer = hostname != txt.end() ? hostname->second : "Mac";
    const std::size_t room = maxServiceNameBytes - base.size() - 3; // " (" and ")"
    return base + " (" + utf8Prefix(computer, room) + ")";
}

double MdnsAdvertiser::retryDelay(std::int64_t attempt) {
    return std::min(static_cast<double>(attempt) * 0.5, 2.0);
}

void MdnsAdvertiser::start() {
    if (isMdnsDisabled()) {
        logger->log("mDNS advertising disabled (ORV_MDNS_DISABLED=1)");
        return;
    }
    if (worker) {
        return;
    }
    auto txt = collaborators.txtRecord();
    try {
        auto made = std::make_shared<Worker>(logger, collaborators);
        workerThread = std::thread([made, txt = std::move(txt), port = port]() mutable {
            made->runWorker(std::move(txt), port);
        });
        ::pthread_setname_np(workerThread.native_handle(), "MdnsAdvertiser");
        std::lock_guard guard(workerLock);
        worker = std::move(made);
    } catch (const std::exception& error) {
        logger->log(std::string("mDNS advertising could not start: ") + error.what());
    }
}

void MdnsAdvertiser::refreshRecord() {
    std::lock_guard guard(workerLock);
    if (worker) {
        worker->requestRefresh();
    }
}

void MdnsAdvertiser::stop() {
    if (!worker) {
        return;
    }
    worker->requestStop();
    if (worker->waitForExit(stopTimeout)) {
        workerThread.join();
    } else {
        workerThread.detach(); // it finishes on its own; it owns what it touches
    }
    {
        std::lock_guard guard(workerLock);
        worker.reset();
    }
    logger->log("mDNS advertising stopped");
}

} // namespace orv
