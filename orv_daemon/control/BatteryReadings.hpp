// The rules that turn what the system reports about its power sources into a BatteryInfo, as
// pure functions over dictionary-like values (JSON objects: text keys; booleans, integers,
// texts and nested objects as values), so that they hold whichever system gathered the values.
//
// Power sources: a list of descriptions, the first usable one wins:
//   "Is Present"          false: skipped (absent or not a boolean: present)
//   "Current Capacity",   integers, the maximum above 0, else skipped;
//   "Max Capacity"        percent = current * 100 / maximum, remainder dropped, within 0..100
//   "Is Charging"         charging (absent when it is not a boolean)
//   "Power Source State"  onAcPower: true exactly for the text "AC Power"
//
// Battery registry entry (one dictionary):
//   "BatteryInstalled"    a flag; absent or false: no reading
//   "CurrentCapacity",    as above; otherwise "BatteryData" → "StateOfCharge" (an integer,
//   "MaxCapacity"         within 0..100); otherwise no percent
//   "IsCharging"          charging, a flag
//   "ExternalConnected"   onAcPower, a flag
// A flag is a boolean as it is, an integer as "not 0"; anything else counts as absent.
#pragma once

#include <OrvaneShared/APIModels.hpp>

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace orv::BatteryReadings {

// current * 100 / maximum in whole numbers (remainder dropped), limited to 0..100; `maximum`
// must be above 0. Products beyond 64 bits count as their sign's end of the range.
std::int64_t percentOf(std::int64_t current, std::int64_t maximum);

// The flag a value stands for; none for a missing value and one of another type.
std::optional<bool> flag(const boost::json::value* value);

std::optional<BatteryInfo> fromPowerSources(const std::vector<boost::json::value>& descriptions);

std::optional<BatteryInfo> fromRegistry(const boost::json::value& properties);

} // namespace orv::BatteryReadings
