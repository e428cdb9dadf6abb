// The battery state of this computer, read afresh on every call from the power supplies the
// kernel lists in /sys/class/power_supply (the root is a constructor argument, for tests).
//
// The supplies are read into the two dictionaries that BatteryReadings judges:
//   power sources   every system battery (type "Battery", scope not "Device": not a mouse's
//                   or a headset's) in name order: "Is Present" from `present`, the capacities
//                   from `energy_now`/`energy_full`, else `charge_now`/`charge_full`, "Is
//                   Charging" from `status` ("Charging"), "Power Source State" "AC Power" when
//                   a mains or USB supply of the system is `online`;
//   registry        the first system battery: installed unless `present` is 0, "StateOfCharge"
//                   from `capacity`, "IsCharging" as above, "ExternalConnected" from the mains
//                   and USB supplies when there are any.
// Whatever cannot be read is left out, which moves the reading on to the next source, down to
// "no battery" (available false), the answer of a desktop.
#pragma once

#include <OrvaneShared/APIModels.hpp>

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace orv {

class BatteryStatus {
public:
    explicit BatteryStatus(std::filesystem::path root = "/sys/class/power_supply");

    // The power-sources reading, else the registry reading, else available false.
    BatteryInfo currentBatteryInfo() const;
    std::optional<BatteryInfo> batteryInfoFromPowerSources() const;
    std::optional<BatteryInfo> batteryInfoFromRegistry() const;

    // The dictionaries the readings judge, as read just now.
    std::vector<boost::json::value> powerSourceDescriptions() const;
    boost::json::value registryProperties() const;

private:
    std::filesystem::path root_;
};

} // namespace orv
