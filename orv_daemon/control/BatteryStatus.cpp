#include "control/BatteryStatus.hpp"

#include "control/BatteryReadings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace orv {

namespace {

namespace fs = std::filesystem;

// The first line of an attribute file without surrounding blanks; none when unreadable.
std::optional<std::string> attribute(const fs::path& supply, const char* name) {
    std::ifstream in(supply / name);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::optional<std::int64_t> integerAttribute(const fs::path& supply, const char* name) {
    const auto text = attribute(supply, name);
    if (!text || text->empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

struct Supplies {
    std::vector<fs::path> batteries;   // of the system, in name order
    std::optional<bool> externalPower; // none: no mains or USB supply at all
};

Supplies listSupplies(const fs::path& root) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());

    Supplies supplies;
    for (const auto& supply : entries) {
        if (attribute(supply, "scope") == "Device")
            continue;
        const auto type = attribute(supply, "type");
        if (type == "Battery") {
            supplies.batteries.push_back(supply);
        } else if (type == "Mains" || type == "USB") {
            const bool online = integerAttribute(supply, "online").value_or(0) != 0;
            supplies.externalPower = supplies.externalPower.value_or(false) || online;
        }
    }
    return supplies;
}

void addCharging(boost::json::object& object, const char* key, const fs::path& battery) {
    if (auto status = attribute(battery, "status"))
        object[key] = *status == "Charging";
}

} // namespace

BatteryStatus::BatteryStatus(fs::path root) : root_(std::move(root)) {}

std::vector<boost::json::value> BatteryStatus::powerSourceDescriptions() const {
    const Supplies supplies = listSupplies(root_);
    std::vector<boost::json::value> descriptions;
    for (const auto& battery : supplies.batteries) {
        boost::json::object description;
        if (auto present = integerAttribute(battery, "present"))
            description["Is Present"] = *present != 0;
        auto current = integerAttribute(battery, "energy_now");
        auto maximum = integerAttribute(battery, "energy_full");
        if (!current || !maximum) {
            current = integerAttribute(battery, "charge_now");
            maximum = integerAttribute(battery, "charge_full");
        }
        if (current)
            description["Current Capacity"] = *current;
        if (maximum)
            description["Max Capacity"] = *maximum;
        addCharging(description, "Is Charging", battery);
        description["Power Source State"] =
            supplies.externalPower.value_or(false) ? "AC Power" : "Battery Power";
        descriptions.emplace_back(std::move(description));
    }
    return descriptions;
}

boost::json::value BatteryStatus::registryProperties() const {
    const Supplies supplies = listSupplies(root_);
    boost::json::object properties;
    if (supplies.batteries.empty())
        return properties;
    const fs::path& battery = supplies.batteries.front();
    properties["BatteryInstalled"] = integerAttribute(battery, "present").value_or(1) != 0;
    if (auto capacity = integerAttribute(battery, "capacity"))
        properties["BatteryData"] = boost::json::object{{"StateOfCharge", *capacity}};
    addCharging(properties, "IsCharging", battery);
    if (supplies.externalPower)
        properties["ExternalConnected"] = *supplies.externalPower;
    return properties;
}

std::optional<BatteryInfo> BatteryStatus::batteryInfoFromPowerSources() const {
    return BatteryReadings::fromPowerSources(powerSourceDescriptions());
}

std::optional<BatteryInfo> BatteryStatus::batteryInfoFromRegistry() const {
    return BatteryReadings::fromRegistry(registryProperties());
}

BatteryInfo BatteryStatus::currentBatteryInfo() const {
    if (auto reading = batteryInfoFromPowerSources())
        return *reading;
    if (auto reading = batteryInfoFromRegistry())
        return *reading;
    return BatteryInfo(false);
}

} // namespace orv
