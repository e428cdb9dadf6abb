// The MQTT bridge's settings, from the daemon's environment:
//
//   ORV_MQTT_URL               mqtt://host[:port] (1883) or mqtts://host[:port] (8883); the
//                              bridge is off while it is unset or empty
//   ORV_MQTT_USER              user name at the broker (optional)
//   ORV_MQTT_PASSWORD_FILE     file holding the password (first line); root's, mode 0600 or
//                              stricter, else refused; never the password itself
//   ORV_MQTT_CA_FILE           CA certificates for mqtts (else the system's, /etc/ssl/certs);
//                              the broker's certificate and name are always verified
//   ORV_MQTT_PREFIX            topic prefix of this machine's and the fleet's topics (orvane)
//   ORV_MQTT_DISCOVERY_PREFIX  Home Assistant's discovery prefix (homeassistant)
//   ORV_MQTT_GROUPS            comma-separated groups this machine takes fleet commands for
//
// Unlike the other settings, a value that cannot be used is not replaced by a default: it
// leaves the bridge off with one log line saying why ("MQTT bridge off: …"), because a bridge
// quietly talking to another broker, without TLS or without a password, is worse than none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::mqtt {

struct MqttSettings {
    bool tls = false;
    std::string host;
    std::uint16_t port = 1883;
    std::string user;                    // empty: none
    std::filesystem::path passwordFile;  // empty: no password
    std::optional<std::string> password; // read from the password file
    std::filesystem::path caFile;        // empty: the system's CAs
    std::string prefix = "orvane";
    std::string discoveryPrefix = "homeassistant";
    std::vector<std::string> groups;

    // "mqtts://broker.lan:8883" as log lines and the status show the broker (no credentials).
    std::string brokerText() const;

    // Reads a variable: its value, or nothing when unset.
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
    // Checks the owner and mode of the password file; the default checks for root's, 0600.
    using FileCheck = std::function<std::optional<std::string>(const std::filesystem::path&)>;

    // No value: the bridge is off (ORV_MQTT_URL unset or empty). An error: the one line
    // explaining why the settings cannot be used.
    static std::expected<std::optional<MqttSettings>, std::string>
    fromEnvironment(const Lookup& lookup, const FileCheck& passwordFileCheck);
    static std::expected<std::optional<MqttSettings>, std::string> fromEnvironment();

    // The reason a password file may not be used (not root's, readable or writable by others,
    // not a regular file), or nothing when it may.
    static std::optional<std::string> checkPasswordFile(const std::filesystem::path& path);
};

// A topic level as this bridge accepts it in a prefix or group name: not empty, none of the
// wildcards "+" and "#", no "/" within a group, no NUL.
bool isValidTopicLevel(std::string_view text);

} // namespace orv::mqtt
