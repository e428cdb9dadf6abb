#include "mqtt/MqttSettings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace orv::mqtt {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isValidPrefix(std::string_view prefix) {
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.starts_with('$'))
        return false;
    std::size_t start = 0;
    while (start <= prefix.size()) {
        const auto end = std::min(prefix.find('/', start), prefix.size());
        if (!isValidTopicLevel(prefix.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// "mqtt://host:1883", "mqtts://[::1]:8883": scheme, host and optional port; no user
// information (a password would sit in the environment), no path.
std::expected<MqttSettings, std::string> parseUrl(std::string_view url) {
    MqttSettings settings;
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        settings.tls = true;
        settings.port = 8883;
    } else {
        return std::unexpected("ORV_MQTT_URL must start with mqtt:// or mqtts://");
    }
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos)
        return std::unexpected("ORV_MQTT_URL must not hold a user or password (use "
                               "ORV_MQTT_USER and ORV_MQTT_PASSWORD_FILE)");
    if (rest.find_first_of("/?# ") != std::string_view::npos)
        return std::unexpected("ORV_MQTT_URL must be scheme://host[:port] only");
    std::string_view portText;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("ORV_MQTT_URL has an unclosed [");
        settings.host = std::string(rest.substr(1, close - 1));
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::unexpected("ORV_MQTT_URL has text after the host");
            portText = after.substr(1);
        }
    } else {
        const auto colon = rest.find(':');
        settings.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = rest.substr(colon + 1);
    }
    if (settings.host.empty())
        return std::unexpected("ORV_MQTT_URL names no host");
    if (portText.data() != nullptr) {
        unsigned value = 0;
        const auto* end = portText.data() + portText.size();
        const auto [at, error] = std::from_chars(portText.data(), end, value);
        if (portText.empty() || error != std::errc() || at != end || value == 0 || value > 65535)
            return std::unexpected("ORV_MQTT_URL has no usable port");
        settings.port = static_cast<std::uint16_t>(value);
    }
    return settings;
}

std::expected<std::string, std::string> readPassword(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::unexpected("cannot read ORV_MQTT_PASSWORD_FILE " + path.string());
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return std::unexpected("ORV_MQTT_PASSWORD_FILE " + path.string() + " is empty");
    return line;
}

} // namespace

bool isValidTopicLevel(std::string_view text) {
    return !text.empty() && text.find_first_of(std::string_view("+#/\0", 4)) == text.npos;
}

std::string MqttSettings::brokerText() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::optional<std::string> MqttSettings::checkPasswordFile(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return "ORV_MQTT_PASSWORD_FILE " + path.string() + " does not exist";
    if (!S_ISREG(status.st_mode))
        return "ORV_MQTT_PASSWORD_FILE " + path.string() + " is not a file";
    if (status.st_uid != 0 || (status.st_mode & 077) != 0)
        return "ORV_MQTT_PASSWORD_FILE " + path.string() +
               " must belong to root with mode 0600 (chown root: and chmod 600 it)";
    return std::nullopt;
}

std::expected<std::optional<MqttSettings>, std::string>
MqttSettings::fromEnvironment(const Lookup& lookup, const FileCheck& passwordFileCheck) {
    const auto value = [&](std::string_view name) {
        return std::string(trimmed(lookup(name).value_or("")));
    };
    const std::string url = value("ORV_MQTT_URL");
    if (url.empty())
        return std::optional<MqttSettings>();
    auto settings = parseUrl(url);
    if (!settings)
        return std::unexpected(settings.error());
    settings->user = value("ORV_MQTT_USER");
    if (const auto file = value("ORV_MQTT_PASSWORD_FILE"); !file.empty()) {
        if (auto refusal = passwordFileCheck(file))
            return std::unexpected(*refusal);
        auto password = readPassword(file);
        if (!password)
            return std::unexpected(password.error());
        settings->password = std::move(*password);
        settings->passwordFile = file;
    }
    if (settings->password && settings->user.empty())
        return std::unexpected("ORV_MQTT_PASSWORD_FILE needs ORV_MQTT_USER");
    if (const auto ca = value("ORV_MQTT_CA_FILE"); !ca.empty()) {
        if (!settings->tls)
            return std::unexpected("ORV_MQTT_CA_FILE needs an mqtts:// ORV_MQTT_URL");
        settings->caFile = ca;
    }
    if (const auto prefix = value("ORV_MQTT_PREFIX"); !prefix.empty()) {
        if (!isValidPrefix(prefix))
            return std::unexpected("ORV_MQTT_PREFIX \"" + prefix + "\" is not a topic prefix");
        settings->prefix = prefix;
    }
    if (const auto prefix = value("ORV_MQTT_DISCOVERY_PREFIX"); !prefix.empty()) {
        if (!isValidPrefix(prefix))
            return std::unexpected("ORV_MQTT_DISCOVERY_PREFIX \"" + prefix +
                                   "\" is not a topic prefix");
        settings->discoveryPrefix = prefix;
    }
    const std::string groups = value("ORV_MQTT_GROUPS");
    std::size_t start = 0;
    while (start < groups.size()) {
        const auto end = std::min(groups.find(',', start), groups.size());
        const std::string group(trimmed(std::string_view(groups).substr(start, end - start)));
        if (!group.empty()) {
            if (!isValidTopicLevel(group))
                return std::unexpected("ORV_MQTT_GROUPS: \"" + group + "\" is not a group name");
            if (std::find(settings->groups.begin(), settings->groups.end(), group) ==
                settings->groups.end())
                settings->groups.push_back(group);
        }
        start = end + 1;
    }
    return std::optional<MqttSettings>(std::move(*settings));
}

std::expected<std::optional<MqttSettings>, std::string> MqttSettings::fromEnvironment() {
    return fromEnvironment(
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr)
                return std::nullopt;
            return std::string(value);
        },
        checkPasswordFile);
}

} // namespace orv::mqtt
