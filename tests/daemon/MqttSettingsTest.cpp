// The MQTT bridge's settings from the environment: what turns it on, what each accepted form
// gives, and every refusal (which leaves the bridge off with a reason instead of a default).
#include "mqtt/MqttSettings.hpp"

#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

namespace {

using orv::mqtt::MqttSettings;
using Environment = std::map<std::string, std::string>;

std::expected<std::optional<MqttSettings>, std::string> settingsOf(
    const Environment& environment, const MqttSettings::FileCheck& check = [](const auto&) {
        return std::optional<std::string>();
    }) {
    return MqttSettings::fromEnvironment(
        [&](std::string_view name) -> std::optional<std::string> {
            const auto found = environment.find(std::string(name));
            if (found == environment.end())
                return std::nullopt;
            return found->second;
        },
        check);
}

TEST(MqttSettings, OffWithoutAUrl) {
    for (const Environment& environment :
         {Environment{}, Environment{{"ORV_MQTT_URL", ""}}, Environment{{"ORV_MQTT_URL", "  "}},
          Environment{{"ORV_MQTT_USER", "machine"}, {"ORV_MQTT_GROUPS", "lab"}}}) {
        const auto settings = settingsOf(environment);
        ASSERT_TRUE(settings);
        EXPECT_FALSE(*settings);
    }
}

TEST(MqttSettings, UrlsGiveHostPortAndTls) {
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        bool tls;
        std::string broker;
    };
    const Case cases[] = {
        {"mqtt://broker.lan", "broker.lan", 1883, false, "mqtt://broker.lan:1883"},
        {"mqtt://broker.lan:1884/", "broker.lan", 1884, false, "mqtt://broker.lan:1884"},
        {"mqtts://broker.lan", "broker.lan", 8883, true, "mqtts://broker.lan:8883"},
        {"mqtts://10.0.0.2:9883", "10.0.0.2", 9883, true, "mqtts://10.0.0.2:9883"},
        {"mqtt://[fd00::2]:1883", "fd00::2", 1883, false, "mqtt://[fd00::2]:1883"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto settings = settingsOf({{"ORV_MQTT_URL", c.url}});
        ASSERT_TRUE(settings) << settings.error();
        ASSERT_TRUE(*settings);
        EXPECT_EQ((*settings)->host, c.host);
        EXPECT_EQ((*settings)->port, c.port);
        EXPECT_EQ((*settings)->tls, c.tls);
        EXPECT_EQ((*settings)->brokerText(), c.broker);
        EXPECT_EQ((*settings)->prefix, "orvane");
        EXPECT_EQ((*settings)->discoveryPrefix, "homeassistant");
        EXPECT_TRUE((*settings)->groups.empty());
    }
}

TEST(MqttSettings, PrefixesAndGroups) {
    const auto settings = settingsOf({{"ORV_MQTT_URL", "mqtt://b"},
                                      {"ORV_MQTT_PREFIX", "home/pcs"},
                                      {"ORV_MQTT_DISCOVERY_PREFIX", "ha"},
                                      {"ORV_MQTT_GROUPS", " lab, floor-2,,lab ,kids"}});
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)->prefix, "home/pcs");
    EXPECT_EQ((*settings)->discoveryPrefix, "ha");
    EXPECT_EQ((*settings)->groups, (std::vector<std::string>{"lab", "floor-2", "kids"}));
}

// A bridge that would quietly talk to another broker, in the clear or without its password is
// worse than none: these leave it off, with the reason.
TEST(MqttSettings, UnusableSettingsAreRefusedWithTheirReason) {
    struct Case {
        Environment environment;
        std::string reason;
    };
    const Case cases[] = {
        {{{"ORV_MQTT_URL", "http://broker"}}, "must start with mqtt:// or mqtts://"},
        {{{"ORV_MQTT_URL", "tcp://broker:1883"}}, "must start with mqtt:// or mqtts://"},
        {{{"ORV_MQTT_URL", "mqtt://user:secret@broker"}}, "must not hold a user or password"},
        {{{"ORV_MQTT_URL", "mqtt://broker:0"}}, "no usable port"},
        {{{"ORV_MQTT_URL", "mqtt://broker:65536"}}, "no usable port"},
        {{{"ORV_MQTT_URL", "mqtt://broker:18a"}}, "no usable port"},
        {{{"ORV_MQTT_URL", "mqtt://broker:"}}, "no usable port"},
        {{{"ORV_MQTT_URL", "mqtt://:1883"}}, "names no host"},
        {{{"ORV_MQTT_URL", "mqtt://broker/topic"}}, "scheme://host[:port] only"},
        {{{"ORV_MQTT_URL", "mqtt://broker"}, {"ORV_MQTT_CA_FILE", "/etc/ca.pem"}},
         "ORV_MQTT_CA_FILE needs an mqtts://"},
        {{{"ORV_MQTT_URL", "mqtt://broker"}, {"ORV_MQTT_PREFIX", "a/+/b"}}, "ORV_MQTT_PREFIX"},
        {{{"ORV_MQTT_URL", "mqtt://broker"}, {"ORV_MQTT_PREFIX", "/orvane"}}, "ORV_MQTT_PREFIX"},
        {{{"ORV_MQTT_URL", "mqtt://broker"}, {"ORV_MQTT_DISCOVERY_PREFIX", "ha/#"}},
         "ORV_MQTT_DISCOVERY_PREFIX"},
        {{{"ORV_MQTT_URL", "mqtt://broker"}, {"ORV_MQTT_GROUPS", "lab,a/b"}},
         "\"a/b\" is not a group name"},
        {{{"ORV_MQTT_URL", "mqtt://broker"}, {"ORV_MQTT_GROUPS", "lab,#"}},
         "\"#\" is not a group name"},
    };
    for (const auto& c : cases) {
        const auto settings = settingsOf(c.environment);
        ASSERT_FALSE(settings) << c.reason;
        EXPECT_NE(settings.error().find(c.reason), std::string::npos) << settings.error();
    }
}

TEST(MqttSettings, ThePasswordComesFromAFileOnlyRootMayRead) {
    orv::test::TemporaryDirectory directory("orv-mqtt-settings");
    const auto file = directory.path() / "password";
    std::ofstream(file) << "s3cret\nsecond line ignored\n";
    ::chmod(file.c_str(), 0600);
    const Environment environment{{"ORV_MQTT_URL", "mqtts://broker"},
                                  {"ORV_MQTT_USER", "desk"},
                                  {"ORV_MQTT_PASSWORD_FILE", file.string()}};

    const auto settings = settingsOf(environment, MqttSettings::checkPasswordFile);
    if (::geteuid() == 0) {
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ((*settings)->user, "desk");
        EXPECT_EQ((*settings)->password, "s3cret");
    } else {
        ASSERT_FALSE(settings) << "not root's";
    }

    // Readable or writable by others, or not a file: refused, whoever owns it.
    for (const mode_t mode : {0640, 0604, 0620, 0644}) {
        ::chmod(file.c_str(), mode);
        const auto refused = settingsOf(environment, MqttSettings::checkPasswordFile);
        ASSERT_FALSE(refused) << std::oct << mode;
        EXPECT_NE(refused.error().find("must belong to root with mode 0600"), std::string::npos)
            << refused.error();
    }
    auto missing = environment;
    missing["ORV_MQTT_PASSWORD_FILE"] = (directory.path() / "nothing").string();
    EXPECT_FALSE(settingsOf(missing, MqttSettings::checkPasswordFile));
    auto notAFile = environment;
    notAFile["ORV_MQTT_PASSWORD_FILE"] = directory.path().string();
    EXPECT_FALSE(settingsOf(notAFile, MqttSettings::checkPasswordFile));

    // An empty file, and a password without a user, are mistakes too.
    ::chmod(file.c_str(), 0600);
    std::ofstream(file, std::ios::trunc) << "\n";
    EXPECT_FALSE(settingsOf(environment));
    std::ofstream(file, std::ios::trunc) << "s3cret\n";
    auto noUser = environment;
    noUser.erase("ORV_MQTT_USER");
    const auto refused = settingsOf(noUser);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("needs ORV_MQTT_USER"), std::string::npos);
}

} // namespace
