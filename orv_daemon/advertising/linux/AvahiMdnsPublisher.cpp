#include "advertising/linux/AvahiMdnsPublisher.hpp"

#include "advertising/linux/AvahiHostName.hpp"

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <utility>

namespace orv {

namespace {

// The TXT strings "key=value" in the map's order; values are their UTF-8 bytes.
AvahiStringList* makeStringList(const MdnsNetworkMetadata::TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt) {
        list = avahi_string_list_add_pair_arbitrary(
            list, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    return avahi_string_list_reverse(list); // each add put its string in front
}

class StringList {
public:
    explicit StringList(const MdnsNetworkMetadata::TxtRecord& txt) : list(makeStringList(txt)) {}
    ~StringList() { avahi_string_list_free(list); }
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    AvahiStringList* get() const { return list; }

private:
    AvahiStringList* list;
};

} // namespace

AvahiMdnsPublisher::AvahiMdnsPublisher(MdnsEventLoop& loop, Delegate& delegate)
    : loop(loop), delegate(delegate) {
    connect();
}

AvahiMdnsPublisher::~AvahiMdnsPublisher() {
    setCurrentAvahiHostName(std::nullopt);
    withdraw();
    reconnectTimer.reset();
    if (client != nullptr) {
        avahi_client_free(client);
    }
}

void AvahiMdnsPublisher::publish(const MdnsServiceDescription& description) {
    deferredReports.clear(); // they were about the publication being replaced
    service = description;
    if (isRunning()) {
        registerService();
    } else {
        dropGroup(); // registered once the daemon runs
    }
}

int AvahiMdnsPublisher::updateTxtRecord(const MdnsNetworkMetadata::TxtRecord& txt) {
    if (!service) {
        return AVAHI_OK;
    }
    service->txt = txt;
    if (group == nullptr || !isRunning()) {
        return AVAHI_OK; // the next registration carries it
    }
    const int state = avahi_entry_group_get_state(group);
    if (state != AVAHI_ENTRY_GROUP_REGISTERING && state != AVAHI_ENTRY_GROUP_ESTABLISHED) {
        return AVAHI_OK; // off the network after a failure; a new publish() carries it
    }
    const StringList list(txt);
    return avahi_entry_group_update_service_txt_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        service->name.c_str(), service->type.c_str(), service->domain.c_str(), list.get());
}

void AvahiMdnsPublisher::withdraw() {
    deferredReports.clear();
    service.reset();
    dropGroup();
}

void AvahiMdnsPublisher::clientCallback(AvahiClient* client, AvahiClientState state,
                                        void* userdata) {
    static_cast<AvahiMdnsPublisher*>(userdata)->handleClientState(client, state);
}

void AvahiMdnsPublisher::groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                       void* userdata) {
    static_cast<AvahiMdnsPublisher*>(userdata)->handleGroupState(group, state);
}

void AvahiMdnsPublisher::connect() {
    reconnectTimer.reset();
    int error = AVAHI_OK;
    // The callback runs for the first time inside avahi_client_new and sets `client` itself.
    AvahiClient* made =
        avahi_client_new(loop.api(), AVAHI_CLIENT_NO_FAIL, &clientCallback, this, &error);
    if (made == nullptr) {
        // No system bus to wait on: try again later.
        client = nullptr;
        setAvailable(false);
        scheduleReconnect();
        return;
    }
    client = made;
}

void AvahiMdnsPublisher::handleClientState(AvahiClient* current, AvahiClientState state) {
    client = current;
    if (state == AVAHI_CLIENT_S_RUNNING) {
        const char* name = avahi_client_get_host_name_fqdn(current);
        setCurrentAvahiHostName(name ? std::optional<std::string>(name) : std::nullopt);
    } else {
        setCurrentAvahiHostName(std::nullopt);
    }
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        setAvailable(true);
        if (service && group == nullptr) {
            registerService();
        }
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)establishing its host name: entries must be withdrawn now and
        // registered again once it runs.
        dropGroup();
        break;
    case AVAHI_CLIENT_CONNECTING:
        dropGroup();
        setAvailable(false);
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon or the bus went away. The client cannot be freed from inside its own
        // callback: a new one is made on a later turn.
        dropGroup();
        setAvailable(false);
        scheduleReconnect();
        break;
    }
}

void AvahiMdnsPublisher::handleGroupState(AvahiEntryGroup* changed, AvahiEntryGroupState state) {
    if (changed != group || !service) {
        return; // a group being set up, or one already replaced
    }
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        delegate.netServiceDidPublish(service->name);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        delegate.netServiceDidNotPublish(nameCollision);
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        // The client's error number is meaningful in this state (not while registering).
        delegate.netServiceDidNotPublish(avahi_client_errno(avahi_entry_group_get_client(changed)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void AvahiMdnsPublisher::scheduleReconnect() {
    reconnectTimer = loop.addTimer(reconnectDelay, [this] {
        if (client != nullptr) {
            dropGroup();
            avahi_client_free(client);
            client = nullptr;
        }
        connect();
    });
}

bool AvahiMdnsPublisher::isRunning() const {
    return client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
}

void AvahiMdnsPublisher::registerService() {
    dropGroup();
    AvahiEntryGroup* made = avahi_entry_group_new(client, &groupCallback, this);
    if (made == nullptr) {
        defer(
            [this, code = avahi_client_errno(client)] { delegate.netServiceDidNotPublish(code); });
        return;
    }
    group = made;
    const StringList txt(service->txt);
    int result = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        service->name.c_str(), service->type.c_str(), service->domain.c_str(), nullptr,
        service->port, txt.get());
    if (result == AVAHI_OK) {
        result = avahi_entry_group_commit(group);
    }
    if (result == AVAHI_ERR_COLLISION) {
        // The name is taken on this host already: Avahi says so at once and the group never
        // reaches its COLLISION state.
        result = nameCollision;
    }
    if (result != AVAHI_OK) {
        defer([this, result] { delegate.netServiceDidNotPublish(result); });
    }
}

void AvahiMdnsPublisher::dropGroup() {
    if (group != nullptr) {
        // Withdraws the entries at once (the daemon sends its goodbye packets).
        avahi_entry_group_free(group);
        group = nullptr;
    }
}

void AvahiMdnsPublisher::setAvailable(bool now) {
    if (available != now) {
        available = now;
        delegate.responderAvailabilityChanged(now);
    }
}

void AvahiMdnsPublisher::defer(std::function<void()> report) {
    std::erase_if(deferredReports, [](const auto& timer) { return !timer->isPending(); });
    deferredReports.push_back(loop.addTimer(std::chrono::seconds(0), std::move(report)));
}

std::unique_ptr<MdnsPublisher> makeAvahiPublisher(MdnsEventLoop& loop,
                                                  MdnsPublisher::Delegate& delegate) {
    return std::make_unique<AvahiMdnsPublisher>(loop, delegate);
}

} // namespace orv
