#include "control/BatteryReadings.hpp"

#include <algorithm>

namespace orv::BatteryReadings {

namespace {

const boost::json::value* find(const boost::json::object& object, std::string_view key) {
    return object.if_contains(key);
}

std::optional<std::int64_t> integer(const boost::json::value* value) {
    if (value == nullptr)
        return std::nullopt;
    auto number = JSONField::toInt64(*value);
    if (!number)
        return std::nullopt;
    return *number;
}

// The percentage of two capacities when both are integers and the maximum is above 0.
std::optional<std::int64_t> capacityPercent(const boost::json::object& object,
                                            std::string_view currentKey,
                                            std::string_view maximumKey) {
    const auto current = integer(find(object, currentKey));
    const auto maximum = integer(find(object, maximumKey));
    if (!current || !maximum || *maximum <= 0)
        return std::nullopt;
    return percentOf(*current, *maximum);
}

} // namespace

std::int64_t percentOf(std::int64_t current, std::int64_t maximum) {
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(current, std::int64_t{100}, &scaled))
        return current > 0 ? 100 : 0;
    return std::clamp<std::int64_t>(scaled / maximum, 0, 100);
}

std::optional<bool> flag(const boost::json::value* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_bool())
        return value->get_bool();
    if (auto number = integer(value))
        return *number != 0;
    return std::nullopt;
}

std::optional<BatteryInfo> fromPowerSources(const std::vector<boost::json::value>& descriptions) {
    for (const auto& description : descriptions) {
        const auto* object = description.if_object();
        if (object == nullptr)
            continue;
        if (const auto* present = find(*object, "Is Present");
            present != nullptr && present->is_bool() && !present->get_bool())
            continue;
        const auto percent = capacityPercent(*object, "Current Capacity", "Max Capacity");
        if (!percent)
            continue;
        std::optional<bool> charging;
        if (const auto* value = find(*object, "Is Charging"); value != nullptr && value->is_bool())
            charging = value->get_bool();
        const auto* state = find(*object, "Power Source State");
        const bool onAcPower =
            state != nullptr && state->is_string() && state->get_string() == "AC Power";
        return BatteryInfo(true, percent, charging, onAcPower);
    }
    return std::nullopt;
}

std::optional<BatteryInfo> fromRegistry(const boost::json::value& properties) {
    const auto* object = properties.if_object();
    if (object == nullptr || flag(find(*object, "BatteryInstalled")) != true)
        return std::nullopt;
    auto percent = capacityPercent(*object, "CurrentCapacity", "MaxCapacity");
    if (!percent) {
        if (const auto* data = find(*object, "BatteryData"); data != nullptr && data->is_object()) {
            if (auto charge = integer(find(data->get_object(), "StateOfCharge")))
                percent = std::clamp<std::int64_t>(*charge, 0, 100);
        }
    }
    return BatteryInfo(true, percent, flag(find(*object, "IsCharging")),
                       flag(find(*object, "ExternalConnected")));
}

} // namespace orv::BatteryReadings
