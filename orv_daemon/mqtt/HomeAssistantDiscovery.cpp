#include "mqtt/HomeAssistantDiscovery.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/Constants.hpp>

#include <boost/json/array.hpp>

namespace orv::mqtt {

namespace {

struct Button {
    const char* id;
    const char* name;
    const char* command;
    const char* icon;
};

constexpr Button powerButtons[] = {
    {"shutdown", "Shut down", "shutdown", "mdi:power"},
    {"reboot", "Restart", "reboot", "mdi:restart"},
    {"sleep", "Sleep", "sleep", "mdi:sleep"},
    {"lock", "Lock screen", "lock", "mdi:lock"},
};

const char* mediaName(MediaKey key) {
    switch (key.value()) {
    case MediaKey::play:
        return "Play/pause";
    case MediaKey::pause:
        return "Pause";
    case MediaKey::stop:
        return "Stop";
    case MediaKey::next:
        return "Next track";
    case MediaKey::previous:
        return "Previous track";
    case MediaKey::volumeUp:
        return "Volume up";
    case MediaKey::volumeDown:
        return "Volume down";
    case MediaKey::mute:
        return "Mute";
    }
    return "Media key";
}

const char* mediaIcon(MediaKey key) {
    switch (key.value()) {
    case MediaKey::play:
        return "mdi:play-pause";
    case MediaKey::pause:
        return "mdi:pause";
    case MediaKey::stop:
        return "mdi:stop";
    case MediaKey::next:
        return "mdi:skip-next";
    case MediaKey::previous:
        return "mdi:skip-previous";
    case MediaKey::volumeUp:
        return "mdi:volume-plus";
    case MediaKey::volumeDown:
        return "mdi:volume-minus";
    case MediaKey::mute:
        return "mdi:volume-mute";
    }
    return "mdi:music";
}

// The common part of every component: platform, name, ids.
boost::json::object component(std::string_view platform, std::string_view componentId,
                              std::string_view name, const DeviceDescription& device) {
    boost::json::object result;
    result["p"] = platform;
    result["name"] = name;
    result["unique_id"] = "orvane_" + device.id + "_" + std::string(componentId);
    result["default_entity_id"] =
        std::string(platform) + "." + slug(device.name) + "_" + std::string(componentId);
    return result;
}

boost::json::object stateComponent(std::string_view platform, std::string_view componentId,
                                   std::string_view name, std::string_view field,
                                   const DeviceDescription& device) {
    auto result = component(platform, componentId, name, device);
    result["value_template"] = "{{ value_json." + std::string(field) + " }}";
    return result;
}

} // namespace

std::string slug(std::string_view name) {
    std::string result;
    bool gap = false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool upper = c >= 'A' && c <= 'Z';
        if (letter || upper) {
            if (gap && !result.empty())
                result += '_';
            result += upper ? static_cast<char>(c - 'A' + 'a') : c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return result.empty() ? "machine" : result;
}

std::int64_t reportedIdleSeconds(std::int64_t seconds) {
    const std::int64_t step = seconds < 3600 ? 60 : 600;
    return seconds <= 0 ? 0 : seconds / step * step;
}

std::string wakeComponentId(const Neighbour& neighbour) {
    return "wake_" + neighbour.key;
}

boost::json::object discoveryPayload(const DeviceDescription& device, const Topics& topics) {
    boost::json::object payload;

    boost::json::array connections;
    for (const auto& mac : device.macs)
        connections.push_back(boost::json::array{"mac", mac});
    boost::json::object dev;
    dev["ids"] = boost::json::array{"orvane_" + device.id};
    dev["name"] = device.name;
    dev["mf"] = "Orvane";
    dev["mdl"] = AppConstants::mdnsServiceName;
    dev["sw"] = device.version;
    if (!connections.empty())
        dev["cns"] = std::move(connections);
    payload["dev"] = std::move(dev);
    payload["o"] =
        boost::json::object{{"name", AppConstants::mdnsServiceName}, {"sw", device.version}};
    payload["availability"] =
        boost::json::array{boost::json::object{{"topic", topics.availability()},
                                               {"payload_available", "online"},
                                               {"payload_not_available", "offline"}}};
    payload["state_topic"] = topics.state();
    payload["qos"] = 1;

    boost::json::object cmps;
    for (const auto& button : powerButtons) {
        auto entry = component("button", button.id, button.name, device);
        entry["command_topic"] = topics.command(button.command);
        entry["icon"] = button.icon;
        if (std::string_view(button.id) == "reboot")
            entry["device_class"] = "restart";
        cmps[button.id] = std::move(entry);
    }
    for (const MediaKey key : MediaKey::allCases) {
        const std::string id = "media_" + slug(key.apiPath());
        auto entry = component("button", id, mediaName(key), device);
        entry["command_topic"] = topics.command("media/" + std::string(key.apiPath()));
        entry["icon"] = mediaIcon(key);
        cmps[id] = std::move(entry);
    }

    auto keepAwake = stateComponent("switch", "keep_awake", "Keep awake", "keepAwake", device);
    keepAwake["command_topic"] = topics.command("keepawake");
    keepAwake["payload_on"] = "ON";
    keepAwake["payload_off"] = "OFF";
    keepAwake["state_on"] = "ON";
    keepAwake["state_off"] = "OFF";
    keepAwake["icon"] = "mdi:coffee";
    cmps["keep_awake"] = std::move(keepAwake);

    auto minutes = stateComponent("number", "keep_awake_minutes", "Keep-awake duration",
                                  "keepAwakeMinutes", device);
    minutes["command_topic"] = topics.command("keepawake-minutes");
    minutes["min"] = 0;
    minutes["max"] = maximumKeepAwakeMinutes;
    minutes["step"] = 1;
    minutes["mode"] = "box";
    minutes["unit_of_measurement"] = "min";
    minutes["entity_category"] = "config";
    minutes["icon"] = "mdi:timer-outline";
    cmps["keep_awake_minutes"] = std::move(minutes);

    auto battery = stateComponent("sensor", "battery", "Battery", "battery", device);
    battery["device_class"] = "battery";
    battery["unit_of_measurement"] = "%";
    battery["state_class"] = "measurement";
    cmps["battery"] = std::move(battery);

    auto charging = stateComponent("binary_sensor", "charging", "Charging", "charging", device);
    charging["device_class"] = "battery_charging";
    charging["payload_on"] = "ON";
    charging["payload_off"] = "OFF";
    cmps["charging"] = std::move(charging);

    auto onAc = stateComponent("binary_sensor", "on_ac", "On AC power", "onAc", device);
    onAc["device_class"] = "plug";
    onAc["payload_on"] = "ON";
    onAc["payload_off"] = "OFF";
    cmps["on_ac"] = std::move(onAc);

    auto until =
        stateComponent("sensor", "keep_awake_until", "Keep awake until", "keepAwakeUntil", device);
    until["device_class"] = "timestamp";
    cmps["keep_awake_until"] = std::move(until);

    auto next =
        stateComponent("sensor", "next_action", "Next scheduled action", "nextAction", device);
    next["icon"] = "mdi:calendar-clock";
    cmps["next_action"] = std::move(next);

    auto nextAt = stateComponent("sensor", "next_action_at", "Next scheduled action at",
                                 "nextActionAt", device);
    nextAt["device_class"] = "timestamp";
    cmps["next_action_at"] = std::move(nextAt);

    // Who is at the screen. Nobody is a state of its own, not "unknown".
    auto user = component("sensor", "user", "User at the screen", device);
    user["value_template"] = "{{ value_json.user if value_json.user is not none else 'Nobody' }}";
    user["icon"] = "mdi:account-circle";
    cmps["user"] = std::move(user);

    // Home Assistant's lock class is "on" when unlocked; null (the desktop does not say, or
    // nobody is there) is its "unknown".
    auto locked = stateComponent("binary_sensor", "locked", "Screen lock", "locked", device);
    locked["device_class"] = "lock";
    locked["payload_on"] = "OFF";
    locked["payload_off"] = "ON";
    cmps["locked"] = std::move(locked);

    auto idle = stateComponent("sensor", "idle", "Idle time", "idleSeconds", device);
    idle["device_class"] = "duration";
    idle["unit_of_measurement"] = "s";
    idle["state_class"] = "measurement";
    idle["icon"] = "mdi:timer-sand";
    cmps["idle"] = std::move(idle);

    // Home Assistant's notify entity sends the message as the payload.
    auto notify = component("notify", "message", "Message to the screen", device);
    notify["command_topic"] = topics.command("notify");
    notify["retain"] = false;
    notify["icon"] = "mdi:message-text";
    cmps["message"] = std::move(notify);

    for (const auto& neighbour : device.neighbours) {
        const std::string id = wakeComponentId(neighbour);
        auto entry = component("button", id, "Wake " + neighbour.name, device);
        entry["command_topic"] = topics.command("wake/" + neighbour.key);
        entry["icon"] = "mdi:lan-connect";
        cmps[id] = std::move(entry);
    }
    for (const auto& removed : device.removedComponents)
        if (!cmps.contains(removed))
            cmps[removed] = boost::json::object{{"p", "button"}};

    payload["cmps"] = std::move(cmps);
    return payload;
}

} // namespace orv::mqtt
