// Battery state: the reading rules over dictionaries (as the power sources and the battery's
// registry entry report them), and the readings of /sys/class/power_supply over fixture trees.
#include "ControlTestSupport.hpp"

#include "control/BatteryReadings.hpp"
#include "control/BatteryStatus.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <map>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;

// A BatteryInfo as its JSON, or null for no reading.
value asJSON(const std::optional<BatteryInfo>& info) {
    return info ? info->toJSON() : value(nullptr);
}

value battery(std::int64_t percent, std::optional<bool> charging, std::optional<bool> onAc) {
    return BatteryInfo(true, percent, charging, onAc).toJSON();
}

TEST(BatteryReadings, PercentIsWholeAndWithinRange) {
    const auto most = std::numeric_limits<std::int64_t>::max();
    const auto least = std::numeric_limits<std::int64_t>::min();
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
        {53, 100, 53}, {1234, 5000, 24}, {6000, 5000, 100}, {-5, 100, 0},
        {0, 1, 0},     {most, 1, 100},   {least, 7, 0},     {most / 100, most / 100, 100},
    };
    for (const auto& [current, maximum, percent] : cases)
        EXPECT_EQ(BatteryReadings::percentOf(current, maximum), percent)
            << current << "/" << maximum;
}

TEST(BatteryReadings, PowerSources) {
    const object ac{{"Current Capacity", 53},
                    {"Max Capacity", 100},
                    {"Is Charging", true},
                    {"Power Source State", "AC Power"}};
    struct Case {
        std::string name;
        std::vector<value> sources;
        value expected;
    };
    const Case cases[] = {
        {"53 of 100 on AC", {ac}, battery(53, true, true)},
        {"remainder dropped, on battery",
         {object{{"Current Capacity", 1234},
                 {"Max Capacity", 5000},
                 {"Is Charging", false},
                 {"Power Source State", "Battery Power"}}},
         battery(24, false, false)},
        {"above full, no state, no charging flag",
         {object{{"Current Capacity", 120}, {"Max Capacity", 100}}},
         battery(100, std::nullopt, false)},
        {"negative",
         {object{{"Current Capacity", -3}, {"Max Capacity", 100}}},
         battery(0, std::nullopt, false)},
        {"not present, then the next",
         {object{{"Is Present", false}, {"Current Capacity", 10}, {"Max Capacity", 100}}, ac},
         battery(53, true, true)},
        {"presence that is not a boolean counts as present",
         {object{{"Is Present", 0}, {"Current Capacity", 10}, {"Max Capacity", 100}}},
         battery(10, std::nullopt, false)},
        {"maximum 0, a missing or fractional capacity, not a dictionary: skipped",
         {object{{"Current Capacity", 10}, {"Max Capacity", 0}}, object{{"Max Capacity", 100}},
          object{{"Current Capacity", 10.5}, {"Max Capacity", 100}}, value("text"), ac},
         battery(53, true, true)},
        {"charging that is not a boolean is absent",
         {object{{"Current Capacity", 5}, {"Max Capacity", 10}, {"Is Charging", 1}}},
         battery(50, std::nullopt, false)},
        {"nothing usable", {object{{"Max Capacity", 0}}}, nullptr},
        {"no sources", {}, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asJSON(BatteryReadings::fromPowerSources(c.sources)), c.expected) << c.name;
}

TEST(BatteryReadings, RegistryEntry) {
    struct Case {
        std::string name;
        value properties;
        value expected;
    };
    const Case cases[] = {
        {"state of charge above 100",
         object{{"BatteryInstalled", 1}, {"BatteryData", object{{"StateOfCharge", 120}}}},
         BatteryInfo(true, 100).toJSON()},
        {"capacities win over the state of charge",
         object{{"BatteryInstalled", true},
                {"CurrentCapacity", 50},
                {"MaxCapacity", 200},
                {"BatteryData", object{{"StateOfCharge", 90}}},
                {"IsCharging", 0},
                {"ExternalConnected", true}},
         battery(25, false, true)},
        {"no usable percent, flags of other types absent",
         object{{"BatteryInstalled", true},
                {"MaxCapacity", 0},
                {"CurrentCapacity", 5},
                {"BatteryData", object{{"StateOfCharge", "full"}}},
                {"IsCharging", "yes"}},
         BatteryInfo(true).toJSON()},
        {"not installed", object{{"BatteryInstalled", 0}, {"CurrentCapacity", 5}}, nullptr},
        {"installed unknown", object{{"CurrentCapacity", 5}, {"MaxCapacity", 10}}, nullptr},
        {"not a dictionary", value(42), nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asJSON(BatteryReadings::fromRegistry(c.properties)), c.expected) << c.name;
}

using Supply = std::map<std::string, std::string>;

class PowerSupplyTree {
public:
    explicit PowerSupplyTree(const std::vector<std::pair<std::string, Supply>>& supplies) {
        fs::create_directories(root());
        for (const auto& [name, attributes] : supplies) {
            fs::create_directories(root() / name);
            for (const auto& [attribute, text] : attributes)
                std::ofstream(root() / name / attribute) << text << "\n";
        }
    }
    fs::path root() const { return scratch_.path() / "power_supply"; }

private:
    TemporaryDirectory scratch_;
};

TEST(BatteryStatus, ReadsThePowerSuppliesOfTheSystem) {
    const Supply mainsOnline{{"type", "Mains"}, {"online", "1"}};
    const Supply mainsOffline{{"type", "Mains"}, {"online", "0"}};
    const auto bat = [](std::string now, std::string full, std::string status = "Discharging") {
        return Supply{{"type", "Battery"},
                      {"present", "1"},
                      {"energy_now", std::move(now)},
                      {"energy_full", std::move(full)},
                      {"status", std::move(status)},
                      {"capacity", "77"}};
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, Supply>> supplies;
        value expected;
    };
    const Case cases[] = {
        {"53 of 100, charging on mains",
         {{"AC", mainsOnline}, {"BAT0", bat("53", "100", "Charging")}},
         battery(53, true, true)},
        {"charge counters, remainder dropped, mains offline",
         {{"ADP1", mainsOffline},
          {"BAT1",
           {{"type", "Battery"},
            {"charge_now", "1234"},
            {"charge_full", "5000"},
            {"status", "Discharging"}}}},
         battery(24, false, false)},
        {"above full, on USB power",
         {{"BAT0", bat("5100", "5000", "Full")},
          {"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}}},
         battery(100, false, true)},
        {"negative", {{"BAT0", bat("-20", "5000")}}, battery(0, false, false)},
        {"not present: the next battery",
         {{"BAT0",
           {{"type", "Battery"}, {"present", "0"}, {"energy_now", "1"}, {"energy_full", "10"}}},
          {"BAT1", bat("30", "60")}},
         battery(50, false, false)},
        {"full 0: the capacity, with what else is known",
         {{"AC", mainsOnline}, {"BAT0", bat("10", "0", "Charging")}},
         battery(77, true, true)},
        {"capacity only, nothing else known",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "140"}}}},
         BatteryInfo(true, 100).toJSON()},
        {"not present and nothing else",
         {{"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
         BatteryInfo(false).toJSON()},
        {"a mouse's battery is not the system's",
         {{"AC", mainsOnline},
          {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}}}},
         BatteryInfo(false).toJSON()},
        {"no supplies (a desktop)", {}, BatteryInfo(false).toJSON()},
    };
    for (const auto& c : cases) {
        PowerSupplyTree tree(c.supplies);
        EXPECT_EQ(BatteryStatus(tree.root()).currentBatteryInfo().toJSON(), c.expected) << c.name;
    }
    EXPECT_EQ(BatteryStatus("/nonexistent/power_supply").currentBatteryInfo().toJSON(),
              BatteryInfo(false).toJSON());
}

} // namespace
} // namespace orv::test
