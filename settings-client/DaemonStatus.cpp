#include "DaemonStatus.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/PortSetting.hpp>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::settings {

namespace {

constexpr std::string_view space = " \t\r\n";
// Longest answer read from the daemon; its answers are a few hundred bytes.
constexpr std::size_t maximumAnswer = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

void assign(Environment& environment, std::string_view assignment) {
    const auto equals = assignment.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    const auto name = trimmed(assignment.substr(0, equals));
    if (name.empty()) {
        return;
    }
    environment.insert_or_assign(std::string(name),
                                 std::string(unquoted(trimmed(assignment.substr(equals + 1)))));
}

// Closes the descriptor when it goes out of scope.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

} // namespace

Environment parseEnvironmentFile(std::string_view text) {
    Environment environment;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        assign(environment, line);
    }
    return environment;
}

Environment parseUnitEnvironment(std::string_view text) {
    Environment environment;
    std::string current;
    bool quoted = false;
    bool any = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && space.find(c) != std::string_view::npos) {
            if (any) {
                assign(environment, current);
            }
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) {
        assign(environment, current);
    }
    return environment;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    return parsePortSetting(text);
}

DaemonSettings resolveSettings(const Environment& unitEnvironment,
                               const std::optional<Environment>& environmentFile,
                               std::string_view environmentFilePath) {
    DaemonSettings settings;
    settings.portSource = "the default";
    auto apply = [&](const Environment& environment, const std::string& source) {
        if (const auto port = environment.find("ORV_PORT"); port != environment.end()) {
            if (const auto value = parsePort(port->second)) {
                settings.port = *value;
                settings.portSource = source;
                settings.badPort.reset();
            } else {
                settings.port = defaultPort;
                settings.portSource = "the default";
                settings.badPort = port->second;
            }
        }
        if (const auto mdns = environment.find("ORV_MDNS_DISABLED"); mdns != environment.end()) {
            settings.advertisingDisabled = mdns->second == "1";
        }
        if (const auto url = environment.find("ORV_MQTT_URL"); url != environment.end()) {
            settings.mqttUrl = url->second;
        }
        if (const auto state = environment.find("ORV_STATE_DIR");
            state != environment.end() && !state->second.empty()) {
            settings.stateDirectory = state->second;
        }
    };
    apply(unitEnvironment, "the unit's Environment=");
    if (environmentFile) {
        apply(*environmentFile, std::string(environmentFilePath));
    }
    return settings;
}

std::optional<HttpAnswer> httpGet(std::uint16_t port, std::string_view path,
                                  const std::optional<std::string>& password,
                                  std::chrono::milliseconds timeout) {
    if (password && password->find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (socket.fd < 0) {
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !waitFor(socket.fd, POLLOUT, deadline)) {
            return std::nullopt;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (password) {
        request += "Authorization: Bearer " + *password + "\r\n";
    }
    request += "\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(socket.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                waitFor(socket.fd, POLLOUT, deadline)) {
                continue;
            }
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }

    // "Connection: close": the answer ends where the daemon closes the connection.
    std::string received;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                   waitFor(socket.fd, POLLIN, deadline))) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        if (received.size() > maximumAnswer) {
            return std::nullopt;
        }
    }

    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(maximumAnswer);
    boost::system::error_code error;
    std::string_view unparsed = received;
    while (!unparsed.empty() && !parser.is_done()) {
        const auto used = parser.put(boost::asio::buffer(unparsed.data(), unparsed.size()), error);
        if (error == http::error::need_more) {
            error = {};
            break; // the rest came without an end: the connection's end says where
        }
        if (error) {
            return std::nullopt;
        }
        unparsed.remove_prefix(used);
    }
    if (!parser.is_done()) {
        parser.put_eof(error);
        if (error || !parser.is_done()) {
            return std::nullopt;
        }
    }
    auto response = parser.release();
    return HttpAnswer{static_cast<int>(response.result_int()), std::move(response.body())};
}

std::string describeMqttBridge(const DaemonSettings& settings,
                               const std::optional<std::string>& statusFile, bool daemonAnswers) {
    if (settings.mqttUrl.empty())
        return "off (ORV_MQTT_URL is not set)";
    if (!statusFile)
        return daemonAnswers ? "set to " + settings.mqttUrl + ", but the daemon says nothing " +
                                   "about it (restart it to start the bridge)"
                             : "set to " + settings.mqttUrl + "; the daemon is not running";
    boost::system::error_code error;
    const auto json = boost::json::parse(*statusFile, error);
    if (error || !json.is_object())
        return "unknown (its status file cannot be read)";
    const auto& status = json.as_object();
    const auto text = [&](std::string_view key) {
        const auto* value = status.if_contains(key);
        return value && value->is_string() ? std::string(value->as_string()) : std::string();
    };
    const std::string state = text("state");
    const std::string broker = text("broker");
    const std::string since = text("since").empty() ? "" : " since " + text("since");
    const std::string detail = text("detail").empty() ? "" : ": " + text("detail");
    const std::string device = text("device").empty() ? "" : " (device " + text("device") + ")";
    if (!daemonAnswers || state == "stopped")
        return "not running (the daemon is not running)";
    if (state == "connected")
        return "connected to " + broker + since + device;
    if (state == "retrying")
        return "retrying " + broker + since + detail;
    if (state == "connecting")
        return "connecting to " + broker + since;
    if (state == "refused")
        return "off" + detail;
    return state + since;
}

std::string describeKeepAwake(const std::optional<HttpAnswer>& answer, bool passwordGiven) {
    if (!answer) {
        return "unknown: the daemon did not answer in time";
    }
    if (answer->status == 401) {
        return passwordGiven ? "unknown: the daemon refused the password in ORVANE_PASSWORD"
                             : "unknown: a password protects the control API (set "
                               "ORVANE_PASSWORD to read it)";
    }
    if (answer->status == 429) {
        return "unknown: too many wrong passwords from here; try again later";
    }
    if (answer->status != 200) {
        return "unknown: the daemon answered with HTTP status " + std::to_string(answer->status);
    }
    const auto info = APIJSON::decoder().decode<ControlInfoResponse>(answer->body);
    if (!info) {
        return "unknown: the daemon's answer could not be read";
    }
    if (!info->keepAwake.active) {
        return "off";
    }
    if (info->keepAwake.expiresAt) {
        return "on until " + *info->keepAwake.expiresAt;
    }
    return "on, without a time limit";
}

std::optional<TlsAnswer> parseTlsAnswer(std::string_view body) {
    boost::system::error_code error;
    const auto value = boost::json::parse(body, error);
    if (error || !value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.as_object();
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto* found = object.if_contains(key);
        if (found == nullptr || !found->is_string()) {
            return std::nullopt;
        }
        return std::string(found->as_string());
    };
    auto mode = text("mode");
    if (!mode) {
        return std::nullopt;
    }
    return TlsAnswer{*mode, text("tlsfp"), text("code"), text("source"), text("expiresAt")};
}

std::vector<std::pair<std::string, std::string>>
describeTls(const std::optional<HttpAnswer>& answer, const std::string& host) {
    if (!answer) {
        return {{"TLS:", "unknown: the daemon did not answer in time"}};
    }
    if (answer->status == 404) {
        return {{"TLS:", "no: this daemon predates TLS (plain HTTP only)"}};
    }
    const auto tls = answer->status == 200 ? parseTlsAnswer(answer->body) : std::nullopt;
    if (!tls) {
        return {{"TLS:", "unknown: the daemon's answer could not be read"}};
    }
    std::vector<std::pair<std::string, std::string>> lines;
    if (tls->mode == "off") {
        return {{"TLS:", "off (ORV_TLS=off): plain HTTP only"}};
    }
    if (tls->mode == "required") {
        lines.emplace_back("TLS:", "required (ORV_TLS=required): HTTPS for the control API; plain "
                                   "HTTP answers only /info and /ca.crt and sends the page to "
                                   "HTTPS");
    } else {
        lines.emplace_back("TLS:", tls->mode + ": HTTPS and plain HTTP on the same port");
    }
    if (!tls->code || !tls->tlsfp) {
        lines.emplace_back("Fingerprint:",
                           "none: the daemon has no certificate yet (its log says why)");
        return lines;
    }
    const bool machine = tls->source.value_or("machine") == "machine";
    lines.emplace_back("Fingerprint:", *tls->code + " (" +
                                           (machine ? "the machine CA's key"
                                                    : "the administrator's certificate's key") +
                                           "; tlsfp " + *tls->tlsfp + ")");
    lines.emplace_back("Certificate:",
                       "valid until " + tls->expiresAt.value_or("an unknown date") +
                           (machine ? "; renewed by itself. Trust the CA from http://" + host +
                                          "/ca.crt and compare the fingerprint"
                                    : "; the administrator renews it"));
    return lines;
}

std::vector<std::string> localIPv4Addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace orv::settings
