#include "advertising/linux/LinuxNetworkSources.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <linux/if_arp.h>
#include <sstream>
#include <unistd.h>

namespace orv::MdnsNetworkMetadata {

namespace fs = std::filesystem;

namespace {

constexpr unsigned routeFlagUp = 0x0001; // RTF_UP

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return content.str();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

template <typename Number> std::optional<Number> parseNumber(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<long> readNumberFile(const fs::path& path) {
    auto content = readFile(path);
    if (!content) {
        return std::nullopt;
    }
    while (!content->empty() && (content->back() == '\n' || isBlank(content->back()))) {
        content->pop_back();
    }
    return parseNumber<long>(*content, 10);
}

// The value of one assignment, quotes and backslash escapes resolved the way the shell and
// systemd read these files; white space after an unquoted value is not part of it.
std::string assignmentValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    std::string value;
    std::size_t significant = 0; // length of the value without trailing unquoted blanks
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\`$").find(text[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                value += text[i++];
            }
            ++i; // the closing quote
            significant = value.size();
        } else if (c == '\'') {
            while (i < text.size() && text[i] != '\'') {
                value += text[i++];
            }
            ++i;
            significant = value.size();
        } else if (c == '\\' && i < text.size()) {
            value += text[i++];
            significant = value.size();
        } else {
            value += c;
            if (!isBlank(c)) {
                significant = value.size();
            }
        }
    }
    value.resize(significant);
    return value;
}

} // namespace

std::optional<std::string> LinuxNetworkSources::prettyHostname(std::string_view machineInfo) {
    std::optional<std::string> result;
    for (auto line : splitLines(machineInfo)) {
        while (!line.empty() && isBlank(line.front())) {
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        auto key = line.substr(0, equals);
        while (!key.empty() && isBlank(key.back())) {
            key.remove_suffix(1);
        }
        if (key == "PRETTY_HOSTNAME") {
            result = assignmentValue(line.substr(equals + 1)); // the last assignment wins
        }
    }
    return result;
}

std::optional<std::string> LinuxNetworkSources::defaultRouteInterface(std::string_view routeTable) {
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    const auto lines = splitLines(routeTable);
    // The first line names the columns: Iface Destination Gateway Flags RefCnt Use Metric Mask …
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const auto fields = splitFields(lines[n]);
        if (fields.size() < 8) {
            continue;
        }
        const auto destination = parseNumber<unsigned long>(fields[1], 16);
        const auto flags = parseNumber<unsigned>(fields[3], 16);
        const auto metric = parseNumber<unsigned long>(fields[6], 10);
        const auto mask = parseNumber<unsigned long>(fields[7], 16);
        if (!destination || !flags || !metric || !mask || *destination != 0 || *mask != 0 ||
            (*flags & routeFlagUp) == 0) {
            continue;
        }
        if (!best || *metric < bestMetric) {
            best = std::string(fields[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

std::optional<std::string> LinuxNetworkSources::configuredComputerName() {
    const auto content = readFile(locations.machineInfoFile);
    return content ? prettyHostname(*content) : std::nullopt;
}

std::optional<std::string> LinuxNetworkSources::hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::optional<std::vector<InterfaceAddress>> LinuxNetworkSources::interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_name == nullptr) {
            continue;
        }
        // An IPv4 address with a label of its own ("eth0:1") belongs to the device before the
        // colon; device names never contain one.
        std::string name(item->ifa_name);
        name = name.substr(0, name.find(':'));
        addresses.push_back({std::move(name), item->ifa_flags,
                             item->ifa_addr != nullptr ? item->ifa_addr->sa_family : 0});
    }
    ::freeifaddrs(list);
    return addresses;
}

std::optional<std::string> LinuxNetworkSources::primaryInterfaceName() {
    const auto content = readFile(locations.routeTable);
    return content ? defaultRouteInterface(*content) : std::nullopt;
}

std::optional<std::vector<SystemInterface>> LinuxNetworkSources::systemInterfaces() {
    const fs::path classNet = locations.sysfsRoot / "class" / "net";
    std::error_code error;
    fs::directory_iterator it(classNet, error);
    if (error) {
        return std::nullopt;
    }
    const auto primary = primaryInterfaceName();
    const fs::path virtualDevices =
        fs::weakly_canonical(locations.sysfsRoot, error) / "devices" / "virtual";

    struct Found {
        long index;
        SystemInterface interface;
    };
    std::vector<Found> found;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        const fs::path device = it->path();
        const std::string name = device.filename().string();
        std::error_code resolveError;
        const auto resolved = fs::canonical(device, resolveError).string();
        const bool isVirtual = !resolveError && resolved.starts_with(virtualDevices.string() + "/");
        if (isVirtual && name != primary) {
            continue;
        }
        SystemInterface interface;
        interface.bsdName = name;
        interface.hardwareAddress = readFile(device / "address");
        std::error_code existsError;
        const bool wireless = fs::exists(device / "wireless", existsError) ||
                              fs::exists(device / "phy80211", existsError);
        interface.ethernet = readNumberFile(device / "type") == ARPHRD_ETHER && !wireless;
        found.push_back(
            {readNumberFile(device / "ifindex").value_or(LONG_MAX), std::move(interface)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.index != b.index ? a.index < b.index : *a.interface.bsdName < *b.interface.bsdName;
    });
    std::vector<SystemInterface> interfaces;
    for (auto& item : found) {
        interfaces.push_back(std::move(item.interface));
    }
    return interfaces;
}

std::unique_ptr<Sources> makeSystemSources() {
    return std::make_unique<LinuxNetworkSources>();
}

} // namespace orv::MdnsNetworkMetadata
