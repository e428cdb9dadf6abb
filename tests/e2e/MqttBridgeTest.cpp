// The built daemon on a real mosquitto broker (in a network namespace the test makes, with a
// password file and an ACL), the test acting as Home Assistant with mosquitto_pub and
// mosquitto_sub: the discovery payload, availability and its last will, retained states,
// Home Assistant's birth message, commands for the machine, its groups and all machines,
// retained commands, a broker restart, a rename and turning the bridge off.
#include "DaemonHarness.hpp"
#include "FileContents.hpp"
#include "MdnsTestNetwork.hpp"
#include "MqttTestBroker.hpp"
#include "SystemBusStandIn.hpp"
#include "WaitUntil.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::MqttTestBroker;
using orv::e2e::TemporaryDirectory;
using Message = MqttTestBroker::Message;

// Generous: a loaded two-core machine, sanitizer builds.
constexpr auto startTimeout = 20s;
constexpr auto messageTimeout = 20s;
constexpr std::uint16_t port = 8231;
const std::string hostName = "desk-1";

class MqttBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = MqttTestBroker::unavailableReason())
            GTEST_SKIP() << *reason;
        broker = std::make_unique<MqttTestBroker>(directory.path() / "broker");
    }

    std::map<std::string, std::string> bridgeEnvironment() const {
        return {
            {"ORV_MQTT_URL", broker->url()},
            {"ORV_MQTT_USER", "machine"},
            {"ORV_MQTT_PASSWORD_FILE", broker->machinePasswordFile().string()},
            {"ORV_MQTT_GROUPS", "lab, floor-2"},
        };
    }

    // A daemon in dry-run mode in the broker's namespace; its state directory survives it.
    std::unique_ptr<DaemonProcess> startDaemon(const std::string& name,
                                               std::map<std::string, std::string> environment,
                                               const std::string& computerName = hostName,
                                               DaemonOptions options = {}) {
        options.environment = std::move(environment);
        options.environment.insert({{"ORV_PORT", std::to_string(port)},
                                    {"ORV_DRY_RUN", "1"},
                                    {"ORV_MDNS_DISABLED", "1"},
                                    {"ORV_CONFIG_DIR", (directory.path() / "config").string()},
                                    {"ORV_STATE_DIR", stateDirectory().string()}});
        options.networkNamespace = broker->netns();
        options.hostName = computerName;
        auto daemon = std::make_unique<DaemonProcess>(directory.path() / name, options);
        EXPECT_TRUE(daemon->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon->standardError();
        return daemon;
    }

    std::unique_ptr<DaemonProcess> startBridge(const std::string& name = "daemon",
                                               const std::string& computerName = hostName,
                                               DaemonOptions options = {}) {
        auto daemon = startDaemon(name, bridgeEnvironment(), computerName, std::move(options));
        EXPECT_TRUE(daemon->waitForLogMessage("MQTT bridge connected", startTimeout))
            << joined(daemon->logMessages());
        deviceId = idFromLog(*daemon);
        return daemon;
    }

    static std::string slug(std::string text) {
        std::ranges::replace_if(
            text, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
        return text;
    }

    static std::string idFromLog(const DaemonProcess& daemon) {
        for (const auto& line : daemon.logMessages()) {
            const auto at = line.find(" as device ");
            if (line.starts_with("MQTT bridge connecting") && at != std::string::npos)
                return line.substr(at + 11, 32);
        }
        return {};
    }

public:
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }

protected:
    static bool logged(const DaemonProcess& daemon, const std::string& text) {
        for (const auto& line : daemon.logMessages())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::filesystem::path stateDirectory() const { return directory.path() / "state"; }
    std::string base() const { return "orvane/" + deviceId; }
    std::string discoveryTopic() const { return "homeassistant/device/" + deviceId + "/config"; }

    TemporaryDirectory directory{"orv-mqtt-bridge"};
    std::unique_ptr<MqttTestBroker> broker;
    std::string deviceId;
};

TEST_F(MqttBridgeTest, PublishesTheDeviceWithEveryComponentHomeAssistantNeeds) {
    const auto everything = broker->subscribe("#");
    auto daemon = startBridge();
    ASSERT_EQ(deviceId.size(), 32u);
    const auto config = everything->waitForTopic(discoveryTopic(), messageTimeout);
    ASSERT_TRUE(config) << joined(daemon->logMessages());
    EXPECT_FALSE(config->retained) << "discovery is sent again on each birth, never retained";

    const auto payload = boost::json::parse(config->payload).as_object();
    const auto& device = payload.at("dev").as_object();
    EXPECT_EQ(device.at("ids").as_array().at(0).as_string(), "orvane_" + deviceId);
    EXPECT_EQ(device.at("name").as_string(), hostName);
    EXPECT_EQ(device.at("sw").as_string(), "2.0.0");
    EXPECT_TRUE(device.contains("mdl") && device.contains("mf"));
    EXPECT_EQ(payload.at("o").at("name").as_string(), "Orvane Server");
    EXPECT_EQ(payload.at("availability").as_array().at(0).at("topic").as_string(),
              base() + "/availability");
    EXPECT_EQ(payload.at("state_topic").as_string(), base() + "/state");
    EXPECT_EQ(deviceId.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(deviceId, orv::test::readFile("/etc/machine-id").substr(0, 32))
        << "never the raw machine id";

    struct Expected {
        const char* id;
        const char* platform;
        const char* command; // command topic below <base>/command/, or nullptr
        const char* field;   // the state field its value_template reads, or nullptr
        const char* deviceClass;
    };
    const Expected table[] = {
        {"shutdown", "button", "shutdown", nullptr, nullptr},
        {"reboot", "button", "reboot", nullptr, "restart"},
        {"sleep", "button", "sleep", nullptr, nullptr},
        {"lock", "button", "lock", nullptr, nullptr},
        {"media_play", "button", "media/play", nullptr, nullptr},
        {"media_pause", "button", "media/pause", nullptr, nullptr},
        {"media_stop", "button", "media/stop", nullptr, nullptr},
        {"media_next", "button", "media/next", nullptr, nullptr},
        {"media_previous", "button", "media/previous", nullptr, nullptr},
        {"media_volume_up", "button", "media/volume-up", nullptr, nullptr},
        {"media_volume_down", "button", "media/volume-down", nullptr, nullptr},
        {"media_mute", "button", "media/mute", nullptr, nullptr},
        {"keep_awake", "switch", "keepawake", "keepAwake", nullptr},
        {"keep_awake_minutes", "number", "keepawake-minutes", "keepAwakeMinutes", nullptr},
        {"battery", "sensor", nullptr, "battery", "battery"},
        {"charging", "binary_sensor", nullptr, "charging", "battery_charging"},
        {"on_ac", "binary_sensor", nullptr, "onAc", "plug"},
        {"keep_awake_until", "sensor", nullptr, "keepAwakeUntil", "timestamp"},
        {"next_action", "sensor", nullptr, "nextAction", nullptr},
        {"next_action_at", "sensor", nullptr, "nextActionAt", "timestamp"},
        {"user", "sensor", nullptr, nullptr, nullptr}, // its template names nobody (below)
        {"locked", "binary_sensor", nullptr, "locked", "lock"},
        {"idle", "sensor", nullptr, "idleSeconds", "duration"},
        {"message", "notify", "notify", nullptr, nullptr},
    };
    const auto& components = payload.at("cmps").as_object();
    EXPECT_EQ(components.size(), std::size(table));
    std::set<std::string> uniqueIds;
    for (const auto& row : table) {
        SCOPED_TRACE(row.id);
        ASSERT_TRUE(components.contains(row.id));
        const auto& component = components.at(row.id).as_object();
        EXPECT_EQ(component.at("p").as_string(), row.platform);
        EXPECT_TRUE(component.contains("name"));
        uniqueIds.insert(std::string(component.at("unique_id").as_string()));
        EXPECT_EQ(std::string(component.at("default_entity_id").as_string()),
                  std::string(row.platform) + ".desk_1_" + row.id);
        EXPECT_FALSE(component.contains("object_id")) << "deprecated";
        if (row.command) {
            EXPECT_EQ(component.at("command_topic").as_string(),
                      base() + "/command/" + row.command);
        } else {
            EXPECT_FALSE(component.contains("command_topic"));
        }
        if (row.field) {
            EXPECT_EQ(component.at("value_template").as_string(),
                      std::string("{{ value_json.") + row.field + " }}");
        }
        if (row.deviceClass) {
            EXPECT_EQ(component.at("device_class").as_string(), row.deviceClass);
        }
    }
    EXPECT_EQ(uniqueIds.size(), std::size(table));
    EXPECT_EQ(components.at("user").at("value_template").as_string(),
              "{{ value_json.user if value_json.user is not none else 'Nobody' }}");
    // Home Assistant's lock class is "on" when unlocked.
    EXPECT_EQ(components.at("locked").at("payload_on").as_string(), "OFF");
    EXPECT_EQ(components.at("locked").at("payload_off").as_string(), "ON");
    EXPECT_EQ(components.at("message").at("retain"), false);

    // Availability and state are retained: a client that comes later gets them at once.
    const auto later = broker->subscribe(base() + "/#");
    const auto online = later->waitForTopic(base() + "/availability", messageTimeout);
    ASSERT_TRUE(online);
    EXPECT_TRUE(online->retained);
    EXPECT_EQ(online->payload, "online");
    const auto state = later->waitForTopic(base() + "/state", messageTimeout);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->retained);
    const auto fields = boost::json::parse(state->payload).as_object();
    for (const auto& row : table) {
        if (row.field) {
            EXPECT_TRUE(fields.contains(row.field)) << row.field;
        }
    }
    EXPECT_EQ(fields.at("keepAwake").as_string(), "OFF");
    // Nobody is logged in here.
    EXPECT_TRUE(fields.at("user").is_null()) << state->payload;
}

TEST_F(MqttBridgeTest, HomeAssistantsBirthMessageBringsDiscoveryAndStatesAgain) {
    const auto everything = broker->subscribe("#");
    auto daemon = startBridge();
    const auto isConfig = [&](const Message& m) { return m.topic == discoveryTopic(); };
    const auto isState = [&](const Message& m) { return m.topic == base() + "/state"; };
    ASSERT_TRUE(everything->waitFor(isConfig, messageTimeout));
    ASSERT_TRUE(everything->waitFor(isState, messageTimeout));
    const auto states = everything->count(isState);

    ASSERT_TRUE(broker->publish("homeassistant/status", "online"));
    EXPECT_TRUE(
        orv::test::waitUntil([&] { return everything->count(isConfig) == 2; }, messageTimeout));
    EXPECT_TRUE(
        orv::test::waitUntil([&] { return everything->count(isState) > states; }, messageTimeout))
        << "the states follow the discovery, so no entity stays unknown";
    // Home Assistant going offline asks for nothing.
    ASSERT_TRUE(broker->publish("homeassistant/status", "offline"));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(everything->count(isConfig), 2u);
}

TEST_F(MqttBridgeTest, CommandsForTheMachineItsGroupsAndAllRunAsHttpRequestsDo) {
    auto daemon = startBridge();
    struct Case {
        std::string topic;
        std::string payload;
        std::string dryRunLine; // empty: nothing may run
    };
    const std::vector<Case> cases = {
        {base() + "/command/sleep", "PRESS", "[dry-run] would execute: /usr/bin/systemctl suspend"},
        {"orvane/group/lab/reboot", "PRESS", "[dry-run] would execute: /sbin/shutdown -r now"},
        {"orvane/group/floor-2/sleep", "", "[dry-run] would execute: /usr/bin/systemctl suspend"},
        {"orvane/all/shutdown", "{\"timeout\": 0}",
         "[dry-run] would execute: /sbin/shutdown -h now"},
        {"orvane/group/kitchen/shutdown", "PRESS", ""},
        {"orvane/all/reboot", "{\"timeout\": \"soon\"}", ""},
        // Nobody is logged in at this machine: it counts as idle.
        {"orvane/all/sleep", "{\"ifIdle\": 600}",
         "[dry-run] would execute: /usr/bin/systemctl suspend"},
        {"orvane/all/shutdown", "{\"ifIdle\": true}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        const auto before = daemon->logMessages().size();
        ASSERT_TRUE(broker->publish(c.topic, c.payload));
        const std::string requested = "requested from [MQTT] " + c.topic;
        if (c.dryRunLine.empty()) {
            std::this_thread::sleep_for(2s);
            const auto lines = daemon->logMessages();
            for (auto i = before; i < lines.size(); ++i)
                EXPECT_EQ(lines[i].find("[dry-run] would execute"), std::string::npos) << lines[i];
            continue;
        }
        EXPECT_TRUE(orv::test::waitUntil(
            [&] {
                const auto lines = daemon->logMessages();
                bool asked = false;
                for (auto i = before; i < lines.size(); ++i) {
                    asked = asked || lines[i].find(requested) != std::string::npos;
                    if (asked && lines[i] == c.dryRunLine)
                        return true;
                }
                return false;
            },
            messageTimeout))
            << joined(daemon->logMessages());
    }
    EXPECT_TRUE(logged(*daemon, "Power action reboot from [MQTT] orvane/all/reboot refused: "
                                "Invalid timeout"));
    EXPECT_TRUE(logged(*daemon, "Power action shutdown from [MQTT] orvane/all/shutdown refused: "
                                "Invalid ifIdle"));
}

TEST_F(MqttBridgeTest, RetainedCommandsNeverRun) {
    // Left on the broker before the daemon came, as a wrongly configured automation would.
    ASSERT_TRUE(broker->publish("orvane/all/shutdown", "PRESS", true));
    auto daemon = startBridge();
    EXPECT_TRUE(orv::test::waitUntil(
        [&] { return logged(*daemon, "ignored the retained message on orvane/all/shutdown"); },
        messageTimeout));
    // Published retained while the daemon listens: the flag still counts.
    ASSERT_TRUE(broker->publish("orvane/group/lab/reboot", "PRESS", true));
    EXPECT_TRUE(orv::test::waitUntil(
        [&] { return logged(*daemon, "ignored the retained message on orvane/group/lab/reboot"); },
        messageTimeout));
    // The same topic again, retained: logged once only.
    ASSERT_TRUE(broker->publish("orvane/group/lab/reboot", "PRESS", true));
    // A command sent plainly runs, so the daemon was listening all along.
    ASSERT_TRUE(broker->publish("orvane/all/sleep", "PRESS"));
    EXPECT_TRUE(daemon->waitForLogMessage("[dry-run] would execute: /usr/bin/systemctl suspend",
                                          messageTimeout));
    EXPECT_FALSE(logged(*daemon, "Scheduling shutdown"));
    EXPECT_FALSE(logged(*daemon, "Scheduling reboot"));
    int ignored = 0;
    for (const auto& line : daemon->logMessages())
        ignored += line.find("ignored the retained message on orvane/group/lab/reboot") !=
                   std::string::npos;
    EXPECT_EQ(ignored, 1);
}

TEST_F(MqttBridgeTest, OfflineWhenTheDaemonDiesOrStops) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL: the last will" : "SIGTERM: said by the daemon");
        auto daemon = startBridge(signal == SIGKILL ? "killed" : "stopped");
        const auto availability = broker->subscribe(base() + "/availability");
        ASSERT_TRUE(availability->waitFor([](const Message& m) { return m.payload == "online"; },
                                          messageTimeout));
        daemon->sendSignal(signal);
        ASSERT_TRUE(daemon->waitForExit(startTimeout));
        // "offline" after the "online" (a retained one of an earlier run may come first).
        EXPECT_TRUE(orv::test::waitUntil(
            [&] {
                const auto messages = availability->messages();
                bool online = false;
                for (const auto& message : messages) {
                    if (online && message.payload == "offline")
                        return true;
                    online = online || message.payload == "online";
                }
                return false;
            },
            messageTimeout));
        // Retained, for Home Assistant when it starts later.
        const auto later = broker->subscribe(base() + "/availability");
        const auto last = later->waitForTopic(base() + "/availability", messageTimeout);
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->retained);
        EXPECT_EQ(last->payload, "offline");
        if (signal == SIGTERM) {
            EXPECT_TRUE(logged(*daemon, "MQTT bridge stopped"));
            const auto status = orv::test::readFile(stateDirectory() / "mqtt-status.json");
            EXPECT_NE(status.find("\"state\":\"stopped\""), std::string::npos) << status;
        }
    }
}

// mqtts: the broker's certificate must chain to the CA given and name the host; there is no
// way to connect otherwise.
TEST_F(MqttBridgeTest, TlsConnectsOnlyToABrokerWhoseCertificateIsVerified) {
    if (::access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "openssl is missing";
    const auto tls = broker->enableTls();
    struct Case {
        std::string name;
        std::string url;
        std::filesystem::path ca;
        bool connects;
    };
    const std::string port = std::to_string(MqttTestBroker::tlsPort);
    const Case cases[] = {
        {"verified", "mqtts://localhost:" + port, tls.ca, true},
        {"another CA", "mqtts://localhost:" + port, tls.otherCa, false},
        {"the system's CAs", "mqtts://localhost:" + port, {}, false},
        {"a name the certificate does not give", "mqtts://127.0.0.1:" + port, tls.ca, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto environment = bridgeEnvironment();
        environment["ORV_MQTT_URL"] = c.url;
        // Each its own record: another host name counts as another broker otherwise.
        environment["ORV_STATE_DIR"] = (directory.path() / ("state-" + slug(c.name))).string();
        if (!c.ca.empty())
            environment["ORV_MQTT_CA_FILE"] = c.ca.string();
        auto daemon = startDaemon(slug(c.name), environment);
        const std::string outcome =
            c.connects ? "MQTT bridge connected" : "MQTT bridge: no connection";
        EXPECT_TRUE(daemon->waitForLogMessage(outcome, startTimeout))
            << joined(daemon->logMessages());
        if (!c.connects) {
            std::this_thread::sleep_for(3s); // a few more attempts
            EXPECT_FALSE(logged(*daemon, "MQTT bridge connected")) << joined(daemon->logMessages());
        }
        daemon->sendSignal(SIGTERM);
        ASSERT_TRUE(daemon->waitForExit(startTimeout));
    }
}

TEST_F(MqttBridgeTest, ComesBackWithinTheBackOffWhenTheBrokerRestarts) {
    auto daemon = startBridge();
    const auto status = [&] { return orv::test::readFile(stateDirectory() / "mqtt-status.json"); };
    EXPECT_NE(status().find("\"state\":\"connected\""), std::string::npos) << status();
    broker->stop();
    ASSERT_TRUE(daemon->waitForLogMessage("MQTT bridge: no connection to mqtt://127.0.0.1:1883",
                                          messageTimeout));
    EXPECT_TRUE(orv::test::waitUntil(
        [&] { return status().find("\"state\":\"retrying\"") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(3s); // a few failed attempts: 1 s, 2 s, ...
    const auto restarted = std::chrono::steady_clock::now();
    broker->start();
    const auto availability = broker->subscribe(base() + "/availability");
    // The wait after 3 s of failures is at most 4 s; the next attempt comes within it.
    ASSERT_TRUE(availability->waitFor([](const Message& m) { return m.payload == "online"; },
                                      messageTimeout));
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    std::printf("[ measured ] back on the broker %.2f s after its restart\n", seconds);
    EXPECT_LT(seconds, 10.0);
    int connected = 0;
    for (const auto& line : daemon->logMessages())
        connected += line.starts_with("MQTT bridge connected");
    EXPECT_EQ(connected, 2);
    EXPECT_NE(status().find("\"state\":\"connected\""), std::string::npos) << status();
}

TEST_F(MqttBridgeTest, ARenamedMachineKeepsItsIdAndLeavesNoEntityOfTheOldName) {
    auto first = startBridge("first", "desk-1");
    first->sendSignal(SIGTERM);
    ASSERT_TRUE(first->waitForExit(startTimeout));
    const auto config = broker->subscribe("homeassistant/device/+/config");
    auto second = startBridge("second", "desk-2");
    const auto isConfig = [&](const Message& m) { return m.topic == discoveryTopic(); };
    ASSERT_TRUE(orv::test::waitUntil([&] { return config->count(isConfig) >= 2; }, messageTimeout));
    const auto messages = config->messages();
    EXPECT_EQ(messages.at(0).payload, "") << "the device of the old name goes first";
    const auto payload = boost::json::parse(messages.at(1).payload).as_object();
    EXPECT_EQ(payload.at("dev").at("name").as_string(), "desk-2");
    EXPECT_EQ(payload.at("cmps").at("shutdown").at("default_entity_id").as_string(),
              "button.desk_2_shutdown");
    EXPECT_EQ(payload.at("dev").at("ids").as_array().at(0).as_string(), "orvane_" + deviceId);

    // Started again under the same name: nothing is removed.
    second->sendSignal(SIGTERM);
    ASSERT_TRUE(second->waitForExit(startTimeout));
    auto third = startBridge("third", "desk-2");
    ASSERT_TRUE(orv::test::waitUntil([&] { return config->count(isConfig) >= 3; }, messageTimeout));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(config->count([&](const Message& m) { return isConfig(m) && m.payload.empty(); }),
              1u);
}

TEST_F(MqttBridgeTest, TurnedOffItRemovesWhatItPublished) {
    auto daemon = startBridge();
    daemon->sendSignal(SIGTERM);
    ASSERT_TRUE(daemon->waitForExit(startTimeout));
    const auto config = broker->subscribe(discoveryTopic());

    // The next start without ORV_MQTT_URL, its broker settings still in its record.
    auto off = startDaemon("off", {});
    EXPECT_TRUE(off->waitForLogMessage("MQTT bridge: removed this machine's device from "
                                       "mqtt://127.0.0.1:1883",
                                       messageTimeout))
        << joined(off->logMessages());
    const auto removal = config->waitForTopic(discoveryTopic(), messageTimeout);
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->payload, "");
    EXPECT_FALSE(std::filesystem::exists(stateDirectory() / "mqtt-bridge.json"));
    // No retained availability or state stays behind.
    const auto later = broker->subscribe(base() + "/#");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(later->count([&](const Message& m) { return m.topic.starts_with(base()); }), 0u);

    // And once only: the next start has nothing to remove.
    off->sendSignal(SIGTERM);
    ASSERT_TRUE(off->waitForExit(startTimeout));
    auto again = startDaemon("again", {});
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(logged(*again, "MQTT bridge"));
}

TEST_F(MqttBridgeTest, SleepSaysOfflineAndTheResumeConnectsAgainAtOnce) {
    if (const auto reason = orv::e2e::SystemBusStandIn::unavailableReason(); !reason.empty())
        GTEST_SKIP() << reason;
    orv::e2e::SystemBusStandIn bus;
    ASSERT_EQ(bus.setupError(), "");
    DaemonOptions options;
    options.bindMounts = {bus.mount()};
    auto daemon = startBridge("daemon", hostName, options);
    const auto availability = broker->subscribe(base() + "/availability");
    ASSERT_TRUE(availability->waitFor([](const Message& m) { return m.payload == "online"; },
                                      messageTimeout));
    // The machine sleeps and wakes at somebody else's hand (the lid), as logind tells it.
    const auto sleep = [&](const char* start) {
        return orv::e2e::runCommand({"busctl", "--address=" + bus.address(), "call",
                                     "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "orv.test.Sleep", "Sleep", "b", start})
                   .exitCode == 0;
    };
    const auto saidAfter = [&](std::size_t index, const std::string& payload) {
        const auto messages = availability->messages();
        for (auto i = index; i < messages.size(); ++i)
            if (messages[i].payload == payload)
                return true;
        return false;
    };
    auto seen = availability->messages().size();
    ASSERT_TRUE(sleep("true"));
    EXPECT_TRUE(orv::test::waitUntil([&] { return saidAfter(seen, "offline"); }, messageTimeout));

    // Its connection looks alive to it (nothing broke it): without the resume it would stay.
    seen = availability->messages().size();
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_TRUE(sleep("false"));
    EXPECT_TRUE(orv::test::waitUntil([&] { return saidAfter(seen, "online"); }, messageTimeout));
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    EXPECT_LT(seconds, 5.0) << "at once, not after a back-off";
    EXPECT_TRUE(logged(*daemon, "MQTT bridge: the machine woke up; connecting again"));
    int connected = 0;
    for (const auto& line : daemon->logMessages())
        connected += line.starts_with("MQTT bridge connected");
    EXPECT_EQ(connected, 2);
}

// Home Assistant asks this machine to wake a neighbour on its network: the neighbour is found
// over mDNS and gets the magic packet on the LAN, in the other namespace.
TEST(MqttBridgeWake, AWakeButtonForEachNeighbourWithAWiredInterfaceSendsTheMagicPacket) {
    using orv::e2e::MdnsTestNetwork;
    using Side = MdnsTestNetwork::Side;
    if (auto reason = MqttTestBroker::unavailableReason())
        GTEST_SKIP() << *reason;
    if (auto reason = MdnsTestNetwork::unavailableReason())
        GTEST_SKIP() << *reason;
    TemporaryDirectory directory{"orv-mqtt-wake"};
    MdnsTestNetwork network;
    network.startAvahi(Side::A);
    network.startAvahi(Side::B);
    MqttTestBroker broker(directory.path() / "broker", network.peer(Side::A).netns);

    // The neighbour in B: a wired interface (its veth's MAC) and a wireless one.
    const std::string neighbourMac = network.peer(Side::B).mac;
    network.spawn(Side::B,
                  {"avahi-publish", "-s", "Orvane Server", "_orv._tcp", "5154", "version=2.0.0",
                   "hostname=Lab PC 2", "mac0=02:00:00:00:00:0b", "wired0=0", "nic0=wlan0",
                   "mac1=" + neighbourMac, "wired1=1", "nic1=eth0"},
                  directory.path() / "publish.log");
    // One without a wired interface gets no button.
    network.spawn(Side::B,
                  {"avahi-publish", "-s", "Laptop", "_orv._tcp", "5154", "hostname=Laptop",
                   "mac0=02:00:00:00:00:0c", "wired0=0", "nic0=wlan0"},
                  directory.path() / "publish-laptop.log");
    const auto received = directory.path() / "received.hex";
    network.spawn(Side::B,
                  {"python3", "-c",
                   "import socket,sys\n"
                   "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                   "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                   "s.bind(('0.0.0.0',9))\n"
                   "print('listening', flush=True)\n"
                   "data,peer=s.recvfrom(2048)\n"
                   "open(sys.argv[1],'w').write(data.hex())\n",
                   received.string()},
                  directory.path() / "listener.log");

    ASSERT_TRUE(orv::test::waitUntil(
        [&] {
            return orv::test::readFile(directory.path() / "listener.log").find("listening") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << orv::test::readFile(directory.path() / "listener.log");
    // The neighbour holds the name first, as every machine advertises the same name: this
    // machine's service is renamed, and the neighbour's stays hidden behind its own until then.
    ASSERT_TRUE(network.waitForServiceOnB("Orvane Server", std::chrono::seconds(20)));

    const auto configs = broker.subscribe("homeassistant/device/+/config");
    DaemonOptions options;
    options.environment = {{"ORV_PORT", std::to_string(port)},
                           {"ORV_DRY_RUN", "1"},
                           {"ORV_MDNS_DISABLED", "0"},
                           {"ORV_CONFIG_DIR", (directory.path() / "config").string()},
                           {"ORV_STATE_DIR", (directory.path() / "state").string()},
                           {"ORV_MQTT_URL", broker.url()},
                           {"ORV_MQTT_USER", "machine"},
                           {"ORV_MQTT_PASSWORD_FILE", broker.machinePasswordFile().string()}};
    options.networkNamespace = network.peer(Side::A).netns;
    options.runDirectory = network.peer(Side::A).runDirectory;
    options.hostName = "desk-1";
    DaemonProcess daemon(directory.path() / "daemon", options);
    ASSERT_TRUE(daemon.waitForLogMessage("MQTT bridge connected", startTimeout))
        << MqttBridgeTest::joined(daemon.logMessages());

    std::string key = neighbourMac;
    std::erase(key, ':');
    const auto withButton = configs->waitFor(
        [&](const Message& m) {
            return m.payload.find("\"wake_" + key + "\"") != std::string::npos;
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(withButton) << MqttBridgeTest::joined(daemon.logMessages());
    EXPECT_TRUE(orv::test::waitUntil(
        [&] {
            for (const auto& line : daemon.logMessages())
                if (line.starts_with("mDNS service published: Orvane Server ("))
                    return true;
            return false;
        },
        std::chrono::seconds(20)))
        << "the names collided, as in a fleet";
    const auto payload = boost::json::parse(withButton->payload).as_object();
    const auto& components = payload.at("cmps").as_object();
    const auto& button = components.at("wake_" + key).as_object();
    EXPECT_EQ(button.at("p").as_string(), "button");
    EXPECT_EQ(button.at("name").as_string(), "Wake Lab PC 2");
    const std::string topic(button.at("command_topic").as_string());
    for (const auto& [id, component] : components)
        EXPECT_EQ(std::string(id).find("wake_02000000000"), std::string::npos)
            << "no button for a machine without a wired interface, nor for a wireless MAC";

    ASSERT_TRUE(broker.publish(topic, "PRESS"));
    ASSERT_TRUE(orv::test::waitUntil([&] { return orv::test::readFile(received).size() >= 204; },
                                     messageTimeout))
        << MqttBridgeTest::joined(daemon.logMessages());
    std::string expected = "ffffffffffff";
    for (int i = 0; i < 16; ++i)
        expected += key;
    EXPECT_EQ(orv::test::readFile(received), expected);
    EXPECT_TRUE(daemon.waitForLogMessage("Wake-on-LAN for Lab PC 2 sent", messageTimeout));
}

} // namespace
