#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::DaemonConfig {

// Environment variables owned by the daemon's start-up.
inline constexpr const char* portVariable = "ORV_PORT";
inline constexpr const char* dryRunVariable = "ORV_DRY_RUN";

// The whole text must be an optional sign and one or more ASCII digits with a
// value in 0..65535; a minus sign is accepted only for zero ("-0", "-000").
// Anything else (spaces, empty text, other characters, out of range) gives no
// value so that the caller falls back to its default.
std::optional<std::uint16_t> parsePort(std::string_view text);

// Dry-run is on only for the exact one-character text "1".
bool parseDryRun(std::string_view text);

// ORV_PORT from the process environment, else `fallback` (for an unset or empty variable
// and for an unusable value alike).
std::uint16_t resolvePort(std::uint16_t fallback);

// The same, with the log line to write when ORV_PORT held an unusable value: "Warning:
// ORV_PORT="…" is not a port (0 to 65535); using {fallback}". An empty value counts as unset
// (that is how an environment file clears it) and gets no line.
struct PortSetting {
    std::uint16_t port;
    std::optional<std::string> warning;
};
PortSetting readPortSetting(std::uint16_t fallback);

// ORV_DRY_RUN from the process environment, read afresh on every call so that a
// value loaded from a .env file after start counts.
bool isDryRunEnabled();

// Every environment variable the daemon reads, with its meaning, for --help (the man page
// orv-daemon(8) says the same at more length).
struct VariableHelp {
    std::string_view name;
    std::string_view meaning;
};
inline constexpr std::array<VariableHelp, 17> environmentVariables{{
    {"ORV_PORT", "TCP port of the API and of the advertisement, 0 to 65535 (default 5154); "
                 "read before the .env files, so only the environment sets it (under systemd: "
                 "/etc/orvane-server/orv-daemon.env)"},
    {"ORV_DRY_RUN", "1: power, keep-awake and media requests are only logged, never carried out"},
    {"ORV_CONFIG_DIR", "directory of the password file api-auth.json (default /etc/orvane-server)"},
    {"ORV_HELPER_PATH", "the orv-helper to run in the user's session (default "
                        "/usr/local/libexec/orvane-server/orv-helper)"},
    {"ORV_MDNS_DISABLED", "1: no multicast DNS advertisement"},
    {"ORV_ENV", "environment name when --env is not given (default development): "
                "selects the file .env.NAME"},
    {"ORV_ALLOWED_ORIGINS", "origins separated by spaces (http://box.lan:5154) whose web pages "
                            "a browser may use /control from, besides the daemon's own names"},
    {"ORV_TLS", "optional (default): TLS and plain HTTP on the port; required: /control only "
                "over TLS, the page redirected to HTTPS; off: plain HTTP only"},
    {"ORV_LOG_STDERR", "1: every log line also goes to standard error (it does anyway when that "
                       "is a terminal; never when it is the journal)"},
    {"ORV_MQTT_URL", "mqtt://host[:port] or mqtts://host[:port]: the MQTT bridge's broker "
                     "(Home Assistant discovery, states, commands); unset: no bridge"},
    {"ORV_MQTT_USER", "the user at the MQTT broker"},
    {"ORV_MQTT_PASSWORD_FILE", "file with that user's password (root's, mode 0600)"},
    {"ORV_MQTT_CA_FILE", "CA certificates for mqtts:// (default: the system's)"},
    {"ORV_MQTT_PREFIX", "prefix of the machine's and the fleet's MQTT topics (default orvane)"},
    {"ORV_MQTT_DISCOVERY_PREFIX", "Home Assistant's discovery prefix (default homeassistant)"},
    {"ORV_MQTT_GROUPS", "groups, separated by commas, whose MQTT fleet commands the machine "
                        "carries out"},
    {"ORV_STATE_DIR", "where the daemon keeps its state: the machine CA in tls/, the MQTT "
                      "bridge's status (default /var/lib/orvane-server)"},
}};

// The text of `orv-daemon --help` around the options: what the program is, and after the
// options the environment variables, the files and the exit statuses.
std::string helpDescription();
std::string helpFooter();

} // namespace orv::DaemonConfig
