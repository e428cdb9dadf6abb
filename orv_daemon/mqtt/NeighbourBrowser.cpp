#include "mqtt/NeighbourBrowser.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/WakeOnLan.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/watch.h>

#include <algorithm>
#include <poll.h>
#include <set>
#include <sys/time.h>

// Avahi's opaque types, defined by whoever implements AvahiPoll: here, on Asio.
struct AvahiWatch {
    std::shared_ptr<void> self; // keeps the watch alive while a wait is pending
    int fd = -1;
    AvahiWatchEvent events{};
    AvahiWatchEvent lastEvent{};
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    bool readWaiting = false;
    bool writeWaiting = false;
    bool freed = false;
};

struct AvahiTimeout {
    std::shared_ptr<void> self; // keeps the timeout alive while a wait is pending
    std::unique_ptr<boost::asio::steady_timer> timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    // Of the current arming: a wait that had already ended when the timeout was moved or
    // freed must not fire it.
    std::uint64_t generation = 0;
    bool freed = false;
};

namespace orv::mqtt {

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// An AvahiPoll whose watches and timeouts live on an Asio executor (one thread).
class AsioPoll {
public:
    explicit AsioPoll(net::any_io_executor executor) : executor_(std::move(executor)) {
        api_.userdata = this;
        api_.watch_new = watchNew;
        api_.watch_update = watchUpdate;
        api_.watch_get_events = [](AvahiWatch* watch) { return watch->lastEvent; };
        api_.watch_free = watchFree;
        api_.timeout_new = timeoutNew;
        api_.timeout_update = timeoutUpdate;
        api_.timeout_free = timeoutFree;
    }

    const AvahiPoll* api() const { return &api_; }

private:
    static AsioPoll& of(const AvahiPoll* api) { return *static_cast<AsioPoll*>(api->userdata); }

    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                AvahiWatchCallback callback, void* userdata) {
        auto watch = std::make_shared<AvahiWatch>();
        watch->fd = fd;
        watch->events = events;
        watch->callback = callback;
        watch->userdata = userdata;
        watch->descriptor = std::make_unique<net::posix::stream_descriptor>(of(api).executor_, fd);
        watch->self = watch;
        arm(watch.get());
        return watch.get();
    }

    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
        watch->events = events;
        arm(watch);
    }

    static void watchFree(AvahiWatch* watch) {
        watch->freed = true;
        boost::system::error_code ignored;
        watch->descriptor->cancel(ignored);
        watch->descriptor->release(); // the descriptor is Avahi's
        // Gone with the last pending wait (or now, when none is pending).
        auto keep = std::move(watch->self);
        (void)keep;
    }

    // Waits for what the watch asks for. The descriptor's readiness is reported once per
    // change, so a callback that left data unread is run again at once (see `ready`).
    static void arm(AvahiWatch* watch) {
        if (watch->freed)
            return;
        auto self = std::static_pointer_cast<AvahiWatch>(watch->self);
        if ((watch->events & AVAHI_WATCH_IN) && !watch->readWaiting) {
            watch->readWaiting = true;
            watch->descriptor->async_wait(net::posix::stream_descriptor::wait_read,
                                          [self](boost::system::error_code ec) {
                                              self->readWaiting = false;
                                              if (!ec)
                                                  ready(self, AVAHI_WATCH_IN);
                                          });
        }
        if ((watch->events & AVAHI_WATCH_OUT) && !watch->writeWaiting) {
            watch->writeWaiting = true;
            watch->descriptor->async_wait(net::posix::stream_descriptor::wait_write,
                                          [self](boost::system::error_code ec) {
                                              self->writeWaiting = false;
                                              if (!ec)
                                                  ready(self, AVAHI_WATCH_OUT);
                                          });
        }
    }

    static void ready(const std::shared_ptr<AvahiWatch>& watch, AvahiWatchEvent event) {
        for (int round = 0; round < 64 && !watch->freed && (watch->events & event); ++round) {
            watch->lastEvent = event;
            watch->callback(watch.get(), watch->fd, event, watch->userdata);
            if (watch->freed)
                return;
            watch->lastEvent = AvahiWatchEvent{};
            pollfd entry{watch->fd, static_cast<short>(event == AVAHI_WATCH_IN ? POLLIN : POLLOUT),
                         0};
            if (::poll(&entry, 1, 0) <= 0)
                break;
        }
        arm(watch.get());
    }

    static void setTimer(AvahiTimeout* timeout, const timeval* tv) {
        timeout->timer->cancel();
        const auto armed = ++timeout->generation;
        if (tv == nullptr)
            return;
        timeval now{};
        ::gettimeofday(&now, nullptr);
        const auto delay = std::chrono::seconds(tv->tv_sec - now.tv_sec) +
                           std::chrono::microseconds(tv->tv_usec - now.tv_usec);
        timeout->timer->expires_after(std::max<std::chrono::microseconds>(delay, 0us));
        auto self = std::static_pointer_cast<AvahiTimeout>(timeout->self);
        timeout->timer->async_wait([self, armed](boost::system::error_code ec) {
            if (!ec && !self->freed && armed == self->generation)
                self->callback(self.get(), self->userdata);
        });
    }

    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* tv,
                                    AvahiTimeoutCallback callback, void* userdata) {
        auto timeout = std::make_shared<AvahiTimeout>();
        timeout->timer = std::make_unique<net::steady_timer>(of(api).executor_);
        timeout->callback = callback;
        timeout->userdata = userdata;
        timeout->self = timeout;
        setTimer(timeout.get(), tv);
        return timeout.get();
    }

    static void timeoutFree(AvahiTimeout* timeout) {
        timeout->freed = true;
        timeout->timer->cancel();
        auto keep = std::move(timeout->self); // gone now, or with its last pending wait
        (void)keep;
    }

    static void timeoutUpdate(AvahiTimeout* timeout, const timeval* tv) { setTimer(timeout, tv); }

    net::any_io_executor executor_;
    AvahiPoll api_{};
};

std::map<std::string, std::string> txtMap(AvahiStringList* list) {
    std::map<std::string, std::string> result;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) != 0)
            continue;
        result[key] = value != nullptr ? value : "";
        avahi_free(key);
        avahi_free(value);
    }
    return result;
}

} // namespace

std::optional<Neighbour>
NeighbourBrowser::fromTxtRecord(const std::string& instanceName,
                                const std::map<std::string, std::string>& txt) {
    for (int index = 0;; ++index) {
        const auto mac = txt.find("mac" + std::to_string(index));
        if (mac == txt.end())
            return std::nullopt;
        const auto wired = txt.find("wired" + std::to_string(index));
        const auto parsed = parseMacAddress(mac->second);
        if (wired == txt.end() || wired->second != "1" || !parsed)
            continue;
        Neighbour neighbour;
        neighbour.mac = formatMacAddress(*parsed);
        neighbour.key = neighbour.mac;
        std::erase(neighbour.key, ':');
        const auto host = txt.find("hostname");
        neighbour.name = host != txt.end() && !host->second.empty() ? host->second : instanceName;
        return neighbour;
    }
}

struct NeighbourBrowser::State : std::enable_shared_from_this<State> {
    net::any_io_executor executor;
    Handler handler;
    AsioPoll poll;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Per instance (interface, protocol, name, domain): its resolver while it resolves, its
    // neighbour once resolved.
    std::map<std::string, AvahiServiceResolver*> resolving;
    std::map<std::string, std::optional<Neighbour>> found;
    // Instances found before the last browse began and not seen by it yet.
    std::set<std::string> stale;
    // Names this machine's own responder announced (its own service, under each name it took).
    std::set<std::string> localNames;
    net::steady_timer settle;
    net::steady_timer rebrowse;
    bool stopped = false;

    State(net::any_io_executor e, Handler h)
        : executor(e), handler(std::move(h)), poll(e), settle(e), rebrowse(e) {}

    // Every machine advertises the same service name at first, and the responders rename all
    // but one: while this machine's own service held a name, another machine's instance under
    // that name is hidden behind it, and the browser does not announce it again when this one
    // moves on. So after such a change the browse starts afresh (a few seconds later, once the
    // names have settled) and reports what is there now.
    void browseAgainSoon() {
        rebrowse.expires_after(5s);
        rebrowse.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->stopped || self->client == nullptr)
                return;
            self->dropBrowser();
            for (const auto& [key, neighbour] : self->found)
                self->stale.insert(key);
            self->startBrowser();
        });
    }

    void startBrowser() {
        browser =
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                      std::string(AppConstants::mdnsServiceType).c_str(), nullptr,
                                      static_cast<AvahiLookupFlags>(0), onBrowse, this);
    }

    static std::string instanceKey(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                   const char* domain) {
        return std::to_string(interface) + "/" + std::to_string(protocol) + "/" + name + "/" +
               domain;
    }

    void changed() {
        settle.expires_after(1s);
        settle.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->stopped)
                return;
            std::vector<Neighbour> list;
            for (const auto& [key, neighbour] : self->found)
                if (neighbour &&
                    std::ranges::find(list, neighbour->key, &Neighbour::key) == list.end())
                    list.push_back(*neighbour);
            std::ranges::sort(list, {}, &Neighbour::name);
            self->handler(std::move(list));
        });
    }

    void dropBrowser() {
        for (auto& [key, resolver] : resolving)
            avahi_service_resolver_free(resolver);
        resolving.clear();
        if (browser != nullptr)
            avahi_service_browser_free(browser);
        browser = nullptr;
    }

    static void onClient(AvahiClient* client, AvahiClientState clientState, void* userdata) {
        auto& self = *static_cast<State*>(userdata);
        if (self.stopped)
            return;
        if (clientState == AVAHI_CLIENT_S_RUNNING && self.browser == nullptr) {
            self.client = client;
            self.startBrowser();
        } else if (clientState == AVAHI_CLIENT_CONNECTING || clientState == AVAHI_CLIENT_FAILURE) {
            // avahi-daemon went away: what it told is void; the client waits for it again.
            self.dropBrowser();
            self.stale.clear();
            if (!self.found.empty()) {
                self.found.clear();
                self.changed();
            }
        }
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags flags, void* userdata) {
        auto& self = *static_cast<State*>(userdata);
        if (self.stopped || name == nullptr)
            return;
        if (event == AVAHI_BROWSER_ALL_FOR_NOW) {
            // What the fresh browse did not find again has gone.
            bool gone = false;
            for (const auto& key : std::exchange(self.stale, {}))
                gone = self.found.erase(key) > 0 || gone;
            if (gone)
                self.changed();
            return;
        }
        const auto key = instanceKey(interface, protocol, name, domain);
        if (event == AVAHI_BROWSER_NEW) {
            self.stale.erase(key);
            // This machine's own service is resolved like any other: the bridge knows its own
            // MACs and leaves it out.
            if ((flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0 && self.localNames.insert(name).second)
                self.browseAgainSoon();
            if (self.resolving.contains(key))
                return;
            if (auto* resolver = avahi_service_resolver_new(
                    self.client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                    static_cast<AvahiLookupFlags>(0), onResolve, &self))
                self.resolving[key] = resolver;
        } else if (event == AVAHI_BROWSER_REMOVE) {
            if (const auto pending = self.resolving.find(key); pending != self.resolving.end()) {
                avahi_service_resolver_free(pending->second);
                self.resolving.erase(pending);
            }
            if (self.found.erase(key) > 0)
                self.changed();
            self.browseAgainSoon();
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                          AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                          const char*, const char* domain, const char*, const AvahiAddress*,
                          uint16_t, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<State*>(userdata);
        const auto key = instanceKey(interface, protocol, name, domain);
        self.resolving.erase(key);
        avahi_service_resolver_free(resolver);
        if (self.stopped || event != AVAHI_RESOLVER_FOUND)
            return;
        self.found[key] = fromTxtRecord(name, txtMap(txt));
        self.changed();
    }
};

NeighbourBrowser::NeighbourBrowser(net::any_io_executor executor, Handler handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler))) {}

NeighbourBrowser::~NeighbourBrowser() {
    stop();
}

bool NeighbourBrowser::start() {
    int error = 0;
    state_->client = avahi_client_new(state_->poll.api(), AVAHI_CLIENT_NO_FAIL, State::onClient,
                                      state_.get(), &error);
    return state_->client != nullptr;
}

void NeighbourBrowser::stop() {
    auto& state = *state_;
    if (state.stopped)
        return;
    state.stopped = true;
    state.settle.cancel();
    state.rebrowse.cancel();
    state.dropBrowser();
    if (state.client != nullptr)
        avahi_client_free(state.client);
    state.client = nullptr;
}

} // namespace orv::mqtt
