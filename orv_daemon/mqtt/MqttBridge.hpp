// The daemon on an MQTT broker, for Home Assistant and for fleets of machines: publishes this
// machine as a Home Assistant device (see HomeAssistantDiscovery.hpp for the topics), keeps its
// availability and state there, and carries out the commands published to it, to its groups and
// to all machines.
//
//   - Availability: "online" (retained) once connected; the last will, retained, says
//     "offline" when the connection breaks; before the daemon stops or the machine shuts down,
//     restarts or sleeps at the daemon's hand, the bridge publishes "offline" itself, waiting at
//     most `goingAwayLimit` for the broker to acknowledge it.
//   - Discovery: not retained; published after each connect and again 0-5 s (at random, so a
//     fleet does not answer at once) after Home Assistant says "online" on
//     "<discovery prefix>/status", each time followed by every state. A new computer name
//     first removes the device (an empty payload) and then publishes it under the new name
//     with the same id, so Home Assistant keeps no entity of the old name.
//   - States: one retained JSON object, published whenever it changes (looked at every
//     `stateInterval`, after each command and when who is at the screen changes); the battery
//     is read at most once a minute, the idle time is rounded (reportedIdleSeconds).
//   - Commands run through the same services, bounds and log lines as the HTTP routes, the
//     client named "[MQTT] <topic>". A retained command is never carried out (it would run
//     again at every reconnect): the first one per topic is logged.
//   - What was published lives in a small record in the state directory (mqtt-bridge.json,
//     root's, 0600), so that a daemon started with the bridge turned off, or on another broker
//     or prefix, removes what it published before ("MQTT bridge: removed this machine's
//     device from …"). The bridge's condition for `orvane-settings status` is mqtt-status.json
//     in the same directory (0644; it holds no secret).
//
// Everything runs on a strand of the services loop; see MqttConnection for the socket. The
// HTTP API never waits for the broker.
#pragma once

#include "mqtt/HomeAssistantDiscovery.hpp"
#include "mqtt/MqttConnection.hpp"
#include "mqtt/MqttSettings.hpp"
#include "platform/ServicesLoop.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class BatteryStatus;
class DelayedPowerDispatcher;
class FileLogger;
class KeepAwakeService;
class MacMediaController;
class ScreenMessages;
class SessionBridge;
class SessionPresence;

namespace mqtt {

// How often the bridge looks at things, and how long it waits (tests shorten them).
struct MqttBridgeTiming {
    std::chrono::milliseconds stateInterval{5000};
    std::chrono::seconds batteryInterval{60};
    std::chrono::milliseconds largestDiscoveryDelay{5000};
    std::chrono::milliseconds goingAwayLimit{1000};
};

class MqttBridge : public std::enable_shared_from_this<MqttBridge> {
public:
    struct Services {
        std::shared_ptr<DelayedPowerDispatcher> power;
        std::shared_ptr<KeepAwakeService> keepAwake;
        std::shared_ptr<MacMediaController> media;
        std::shared_ptr<const SessionBridge> session;
        std::shared_ptr<const BatteryStatus> battery;
        // Who is at the screen, for the state; decides the "only if idle" of a power command
        // (none: always in use).
        std::shared_ptr<SessionPresence> presence;
        // Messages to the screen (none: refused as if nobody were there).
        std::shared_ptr<ScreenMessages> messages;
    };

    // Who this machine is.
    struct Identity {
        std::string id; // 32 hex digits, see deviceId()
        std::function<std::string()> computerName;
        std::function<std::vector<std::string>()> macs;
    };

    // Sends a Wake-on-LAN packet for `mac` on this machine's networks; a problem, if any.
    using Waker = std::function<std::optional<std::string>(const std::string& mac)>;

    using Timing = MqttBridgeTiming;

    // The machine's id for the broker: an application-specific id derived from the machine id
    // (sd_id128_get_machine_app_specific), so the raw machine id never leaves the machine and
    // the same machine always has the same id. 32 lower-case hex digits; empty when the machine
    // has no machine id.
    static std::string deviceId();
    // ORV_STATE_DIR, else /var/lib/orvane-server.
    static std::filesystem::path stateDirectory();

    // Reads the settings from the environment and starts what they call for, on the loop: the
    // bridge; with the bridge off but a record of what an earlier run published, a bridge that
    // only removes that and then stops; else nothing. Logs why it does not start.
    static std::shared_ptr<MqttBridge> startFromEnvironment(std::shared_ptr<FileLogger> logger,
                                                            platform::ServicesLoop& loop,
                                                            Services services, Waker waker);

    MqttBridge(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
               MqttSettings settings, Services services, Identity identity,
               std::filesystem::path stateDirectory, Waker waker = {}, Timing timing = {});
    ~MqttBridge();

    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Starts connecting. On the loop's thread.
    void start();
    // Publishes "offline", disconnects (without the last will) and stops. On the loop's
    // thread; idempotent.
    void stop();

    // The machine is about to shut down, restart or sleep: "offline", acknowledged by the
    // broker or after `goingAwayLimit`.
    boost::asio::awaitable<void> machineGoingAway();
    // It did not go after all (the command failed): "online" again.
    void machineStayed();
    // Somebody else is putting it to sleep: "offline", without waiting.
    void machineSleeping();
    // It woke up: its connection may be dead, so connect again at once.
    void machineResumed();

    // Other machines this one can wake: a "Wake <name>" button for each.
    void setNeighbours(std::vector<Neighbour> neighbours);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace mqtt
} // namespace orv
