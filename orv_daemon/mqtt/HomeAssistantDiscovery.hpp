// What the MQTT bridge tells Home Assistant about this machine: one device-based discovery
// payload (Home Assistant 2024.11 and later) on "<discovery prefix>/device/<id>/config", and the
// topics of its availability, state and commands:
//
//   <prefix>/<id>/availability        "online" / "offline" (retained; the last will says offline)
//   <prefix>/<id>/state               one JSON object with every state (retained)
//   <prefix>/<id>/command/<command>   commands for this machine
//   <prefix>/group/<group>/<command>  commands for every machine of a group
//   <prefix>/all/<command>            commands for every machine
//
// Commands: shutdown, reboot, sleep, lock (an optional JSON payload {"timeout": s, "force": b}
// as the HTTP routes take it; Home Assistant's "PRESS" counts as none), media/<key> with the
// keys' API names (play, pause, stop, next, previous, volume-up, volume-down, mute),
// keepawake (ON / OFF), keepawake-minutes (0 to 1440, 0 meaning without a limit), notify (a
// message to the screen: plain text, or the API's {"title": "...", "message": "..."}), and, on
// a machine's own topics only, wake/<neighbour key>.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::mqtt {

// Another machine on this one's network that Home Assistant may ask this one to wake.
struct Neighbour {
    std::string key;  // stable part of its topic and component ids (its MAC without colons)
    std::string name; // its computer name
    std::string mac;  // its wired MAC, lower case with colons
};

struct DeviceDescription {
    std::string id;                // the device id (32 hex digits)
    std::string name;              // the computer name
    std::string version;           // the product's version
    std::vector<std::string> macs; // lower case, colon-separated
    std::vector<Neighbour> neighbours;
    // Components to remove from Home Assistant with this payload (platform only), e.g. wake
    // buttons of neighbours that went away: their component ids.
    std::vector<std::string> removedComponents;
};

struct Topics {
    std::string prefix;
    std::string discoveryPrefix;
    std::string id;

    std::string base() const { return prefix + "/" + id; }
    std::string availability() const { return base() + "/availability"; }
    std::string state() const { return base() + "/state"; }
    std::string command(std::string_view name) const {
        return base() + "/command/" + std::string(name);
    }
    std::string discovery() const { return discoveryPrefix + "/device/" + id + "/config"; }
    std::string homeAssistantStatus() const { return discoveryPrefix + "/status"; }
};

// The keep-awake duration's bounds, in minutes (0: without a limit).
inline constexpr std::int64_t maximumKeepAwakeMinutes = 1440;

// The idle time the state reports for `seconds` of idleness: whole minutes below an hour,
// whole ten minutes beyond, so that an idle machine's state changes at most once a minute.
std::int64_t reportedIdleSeconds(std::int64_t seconds);

// The discovery payload.
boost::json::object discoveryPayload(const DeviceDescription& device, const Topics& topics);

// The component id of the wake button of a neighbour.
std::string wakeComponentId(const Neighbour& neighbour);

// A slug of a name for entity ids: lower case ASCII letters and digits, other runs as one "_",
// none at the ends; "machine" when nothing is left.
std::string slug(std::string_view name);

} // namespace orv::mqtt
