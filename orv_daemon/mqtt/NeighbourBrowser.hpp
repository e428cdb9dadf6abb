// The other Orvane machines on this machine's networks, as the MQTT bridge offers to wake them:
// browses "_orv._tcp" through avahi-daemon and resolves each instance's TXT record; every
// instance that advertises a wired interface ("wired{i}" = "1" with a valid "mac{i}") is a
// neighbour, named by its "hostname". This machine's own instance is among them (the bridge,
// which knows its MACs, leaves it out).
//
// The Avahi client runs on the services loop: its descriptors are waited on as stream
// descriptors and its timeouts are steady timers (an AvahiPoll made of Asio), so no thread
// waits. avahi-daemon missing or restarting is waited for (the client reconnects by itself).
// The list is handed over about a second after the last change of a burst.
#pragma once

#include "mqtt/HomeAssistantDiscovery.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::mqtt {

class NeighbourBrowser {
public:
    using Handler = std::function<void(std::vector<Neighbour>)>;

    // The neighbour a resolved TXT record describes: its first wired interface with a valid
    // MAC, named by "hostname" (else the instance name); nothing without one.
    static std::optional<Neighbour> fromTxtRecord(const std::string& instanceName,
                                                  const std::map<std::string, std::string>& txt);

    NeighbourBrowser(boost::asio::any_io_executor executor, Handler handler);
    ~NeighbourBrowser();

    NeighbourBrowser(const NeighbourBrowser&) = delete;
    NeighbourBrowser& operator=(const NeighbourBrowser&) = delete;

    // On the executor. False when the Avahi client cannot even be created (it then logs why
    // through nothing: the bridge goes on without wake buttons).
    bool start();
    // On the executor (or while no thread runs its loop). Idempotent.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv::mqtt
