#include "DaemonConfig.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/PortSetting.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orv::DaemonConfig {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    return parsePortSetting(text);
}

bool parseDryRun(std::string_view text) {
    return text == "1";
}

std::uint16_t resolvePort(std::uint16_t fallback) {
    return readPortSetting(fallback).port;
}

namespace {

// The value as written, with bytes that would break the line shown as \xNN, cut at 64 bytes.
std::string quoted(std::string_view value) {
    constexpr std::size_t shown = 64;
    std::string text = "\"";
    for (const char c : value.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    text += value.size() > shown ? "\"…" : "\"";
    return text;
}

} // namespace

PortSetting readPortSetting(std::uint16_t fallback) {
    const char* value = std::getenv(portVariable);
    if (value == nullptr || *value == '\0') {
        return {fallback, std::nullopt};
    }
    if (const auto port = parsePort(value)) {
        return {*port, std::nullopt};
    }
    return {fallback, "Warning: " + std::string(portVariable) + "=" + quoted(value) +
                          " is not a port (0 to 65535); using " + std::to_string(fallback)};
}

std::string helpDescription() {
    return "The Orvane Server daemon: the JSON API of this computer over HTTP and HTTPS on every\n"
           "address (IPv6 and IPv4), its multicast DNS advertisement and the control services "
           "(power,\n"
           "lock, keep-awake, media keys), with an optional password. The command serve, the\n"
           "default and only one, runs it in the foreground until SIGTERM or SIGINT; systemd\n"
           "runs it as the service " +
           std::string(LaunchdIdentifiers::daemonLabel) + ".service.";
}

std::string helpFooter() {
    // Name in a column of its own, the meaning wrapped at word boundaries beside it; a name too
    // long for the column stands on a line of its own, whole, above its meaning.
    constexpr std::size_t indent = 22;
    constexpr std::size_t width = 92;
    std::string text = "Environment:\n";
    for (const auto& variable : environmentVariables) {
        std::string line = "  " + std::string(variable.name);
        if (line.size() >= indent) {
            text += line + "\n";
            line.clear();
        }
        line.resize(indent, ' ');
        std::string_view rest = variable.meaning;
        while (!rest.empty()) {
            std::size_t take = rest.size();
            if (line.size() + take > width) {
                take = rest.rfind(' ', width - line.size());
                if (take == std::string_view::npos || take == 0) {
                    take = std::min(rest.size(), rest.find(' '));
                }
            }
            text += line + std::string(rest.substr(0, take)) + "\n";
            rest.remove_prefix(take);
            while (!rest.empty() && rest.front() == ' ') {
                rest.remove_prefix(1);
            }
            line.assign(indent, ' ');
        }
    }
    text += "\nAt start the files .env.NAME and then .env in the working directory are loaded "
            "without\nreplacing variables that are set (ORV_PORT there has no effect).\n"
            "\nFiles:\n"
            "  " +
            (Paths::appSupportDirectory() / "api-auth.json").string() +
            "   the password file (in ORV_CONFIG_DIR when set)\n"
            "  " +
            Paths::machineTlsDirectory().string() +
            "   the machine CA and its TLS certificate\n"
            "  " +
            (Paths::appSupportDirectory() / "tls").string() +
            "/{cert,key}.pem   an administrator's own certificate, used instead\n"
            "  " +
            Paths::logsDirectory().string() +
            "/worker-YYYYMMDD.log   the log, one file a day;\n"
            "      under systemd every line goes to the journal as well\n"
            "\nExit status: 0 after a normal stop, 1 when the HTTP server could not start, 2 for "
            "a\nwrong command line or another failure before the server existed.\n"
            "\nSee orv-daemon(8).";
    return text;
}

bool isDryRunEnabled() {
    const char* value = std::getenv(dryRunVariable);
    return value != nullptr && parseDryRun(value);
}

} // namespace orv::DaemonConfig
