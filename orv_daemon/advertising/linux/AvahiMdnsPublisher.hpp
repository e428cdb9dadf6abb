// The DNS-SD publisher on avahi-daemon, over the Avahi client library (D-Bus).
//
// The client is made in Avahi's no-fail mode, so a missing avahi-daemon is waited for rather
// than an error; when the daemon (or the system bus) goes away the client is dropped and made
// again, and the current service is registered anew once the daemon runs. A name conflict is
// reported as MdnsPublisher::nameCollision in both of Avahi's forms: at once when the name is
// taken on this host (add_service fails with AVAHI_ERR_COLLISION), and later through the entry
// group's COLLISION state when another host holds it.
#pragma once

#include "advertising/MdnsEventLoop.hpp"
#include "advertising/MdnsPublisher.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orv {

class AvahiMdnsPublisher final : public MdnsPublisher {
public:
    // How long to wait before making a new client when the system bus cannot be reached.
    static constexpr std::chrono::seconds reconnectDelay{1};

    AvahiMdnsPublisher(MdnsEventLoop& loop, Delegate& delegate);
    ~AvahiMdnsPublisher() override;

    AvahiMdnsPublisher(const AvahiMdnsPublisher&) = delete;
    AvahiMdnsPublisher& operator=(const AvahiMdnsPublisher&) = delete;

    void publish(const MdnsServiceDescription& service) override;
    int updateTxtRecord(const MdnsNetworkMetadata::TxtRecord& txt) override;
    void withdraw() override;

private:
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

    void connect();
    void handleClientState(AvahiClient* client, AvahiClientState state);
    void handleGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state);
    void scheduleReconnect();
    bool isRunning() const;
    void registerService();
    void dropGroup();
    void setAvailable(bool available);
    // Reports on the next turn of the loop, so that no report comes from inside a call.
    void defer(std::function<void()> report);

    MdnsEventLoop& loop;
    Delegate& delegate;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::optional<MdnsServiceDescription> service;
    bool available = true;
    std::unique_ptr<MdnsEventLoop::Timer> reconnectTimer;
    std::vector<std::unique_ptr<MdnsEventLoop::Timer>> deferredReports;
};

} // namespace orv
