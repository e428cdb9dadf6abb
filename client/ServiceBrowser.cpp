#include "ServiceBrowser.hpp"

#include <OrvaneShared/Constants.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <map>
#include <memory>

namespace orv::client {

namespace {

struct BrowseState {
    AvahiSimplePoll* poll = nullptr;
    std::vector<ServerRecord> found;
    int pendingResolvers = 0;
    bool allForNow = false;
    std::string failure;
    std::string seenAt = utcTimestampNow();
};

std::map<std::string, std::string> txtPairs(AvahiStringList* list) {
    std::map<std::string, std::string> pairs;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) != 0)
            continue;
        pairs.emplace(key, value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    return pairs;
}

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
              const char* name, const char*, const char*, const char* hostName,
              const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
              AvahiLookupResultFlags, void* context) {
    auto* state = static_cast<BrowseState*>(context);
    --state->pendingResolvers;
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr && name != nullptr) {
        const bool known = std::any_of(state->found.begin(), state->found.end(),
                                       [name](const ServerRecord& r) { return r.name == name; });
        if (!known) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            state->found.push_back(ServerRecord::fromAdvertisement(
                name, hostName ? hostName : "", text, port, txtPairs(txt), state->seenAt));
        }
    }
    avahi_service_resolver_free(resolver);
}

void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             AvahiLookupResultFlags, void* context) {
    auto* state = static_cast<BrowseState*>(context);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // One resolver per interface that sees the instance: the first to resolve it wins.
        if (avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface,
                                       protocol, name, type, domain, AVAHI_PROTO_INET,
                                       static_cast<AvahiLookupFlags>(0), resolved, state))
            ++state->pendingResolvers;
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        state->allForNow = true;
        break;
    case AVAHI_BROWSER_FAILURE:
        state->failure =
            avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser)));
        break;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void clientChanged(AvahiClient* client, AvahiClientState clientState, void* context) {
    auto* state = static_cast<BrowseState*>(context);
    if (clientState == AVAHI_CLIENT_FAILURE)
        state->failure = avahi_strerror(avahi_client_errno(client));
}

} // namespace

std::expected<std::vector<ServerRecord>, std::string>
browseServers(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;

    BrowseState state;
    std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(
        avahi_simple_poll_new(), avahi_simple_poll_free);
    if (!poll)
        return std::unexpected(std::string("cannot browse: out of memory"));
    state.poll = poll.get();

    int error = 0;
    // Declared after the poll, so that it goes first.
    std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                         clientChanged, &state, &error),
        avahi_client_free);
    if (!client)
        return std::unexpected("cannot browse the network: " + std::string(avahi_strerror(error)) +
                               " (is avahi-daemon running?)");

    const std::string type(AppConstants::mdnsServiceType);
    if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                   nullptr, static_cast<AvahiLookupFlags>(0), browsed, &state))
        return std::unexpected("cannot browse the network: " +
                               std::string(avahi_strerror(avahi_client_errno(client.get()))));

    while (state.failure.empty() && !(state.allForNow && state.pendingResolvers == 0)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || avahi_simple_poll_iterate(poll.get(), static_cast<int>(left)) != 0)
            break;
    }
    if (!state.failure.empty())
        return std::unexpected("browsing the network failed: " + state.failure);
    std::sort(state.found.begin(), state.found.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return std::move(state.found);
}

} // namespace orv::client
