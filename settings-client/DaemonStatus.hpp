// What `orvane-settings status` finds out about the installed daemon: the settings systemd
// starts it with, and what the running daemon says about itself on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::settings {

// The daemon's own environment file, which its unit reads when it exists
// (EnvironmentFile=-...), and the port it falls back to.
inline constexpr std::string_view daemonEnvironmentFile = "/etc/orvane-server/orv-daemon.env";
inline constexpr std::uint16_t defaultPort = 5154;
// Where the daemon keeps its state, the MQTT bridge's status file (mqtt-status.json) among it.
inline constexpr std::string_view defaultStateDirectory = "/var/lib/orvane-server";
inline constexpr std::string_view mqttStatusFileName = "mqtt-status.json";

using Environment = std::map<std::string, std::string, std::less<>>;

// The assignments of an environment file as systemd reads one: "NAME=VALUE" lines, blank
// lines and lines starting with "#" or ";" ignored, white space around the name and the value
// dropped, a value in double or single quotes taken without them. Later lines win.
Environment parseEnvironmentFile(std::string_view text);

// The assignments of a unit's Environment= setting as `systemctl show` prints it: separated
// by white space, each one in double quotes when it holds white space.
Environment parseUnitEnvironment(std::string_view text);

// ORV_PORT as the daemon reads it (OrvaneShared/PortSetting.hpp). No value for anything else.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The daemon's settings: its unit's Environment= first, then the environment file, whose
// values win as they do for systemd.
struct DaemonSettings {
    std::uint16_t port = defaultPort;
    std::string portSource;             // where the port came from, for the report
    std::optional<std::string> badPort; // an ORV_PORT that is not a port (the default is used)
    bool advertisingDisabled = false;   // ORV_MDNS_DISABLED=1
    std::string mqttUrl;                // ORV_MQTT_URL; empty: the MQTT bridge is off
    std::string stateDirectory = std::string(defaultStateDirectory); // ORV_STATE_DIR
};
DaemonSettings resolveSettings(const Environment& unitEnvironment,
                               const std::optional<Environment>& environmentFile,
                               std::string_view environmentFilePath);

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// GET `path` from 127.0.0.1:`port` as a script would ask (no Origin, no Sec-Fetch-*), with
// "Authorization: Bearer PASSWORD" when a password is given. No value when nothing answered
// within `timeout` or the answer was not HTTP. A password holding a line break is not sent.
std::optional<HttpAnswer> httpGet(std::uint16_t port, std::string_view path,
                                  const std::optional<std::string>& password,
                                  std::chrono::milliseconds timeout);

// The keep-awake line of the report for an answer of GET /control/info (or none);
// `passwordGiven` tells whether ORVANE_PASSWORD was sent.
std::string describeKeepAwake(const std::optional<HttpAnswer>& answer, bool passwordGiven);

// What the daemon says about its TLS (GET /info/tls): the mode, and while it has a certificate
// the pin clients check, its short code, whose key it is and when the certificate expires.
struct TlsAnswer {
    std::string mode;
    std::optional<std::string> tlsfp;
    std::optional<std::string> code;
    std::optional<std::string> source;
    std::optional<std::string> expiresAt;
};
std::optional<TlsAnswer> parseTlsAnswer(std::string_view body);

// The report's lines about TLS, as (label, text) pairs: "TLS:", and with a certificate
// "Fingerprint:" and "Certificate:". `host` is how clients reach the machine
// ("desk.local:5154").
std::vector<std::pair<std::string, std::string>>
describeTls(const std::optional<HttpAnswer>& answer, const std::string& host);

// The MQTT line of the report: the bridge's condition as the daemon wrote it into its status
// file ({"state": "connected", "broker": "mqtt://…", "since": "…Z", "detail": "…"}), or why
// there is none; `daemonAnswers` tells whether the daemon runs now.
std::string describeMqttBridge(const DaemonSettings& settings,
                               const std::optional<std::string>& statusFile, bool daemonAnswers);

// The IPv4 addresses of this machine's interfaces that are up, loopback excluded, in the
// order the system lists them.
std::vector<std::string> localIPv4Addresses();

} // namespace orv::settings
