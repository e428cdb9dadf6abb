// How orvane-settings status reads the daemon's settings and words what the daemon says.
#include "DaemonStatus.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::settings {
namespace {

TEST(SettingsStatusParts, ReadsEnvironmentFilesAsSystemdDoes) {
    const auto environment = parseEnvironmentFile("# the daemon's settings\n"
                                                  "\n"
                                                  "ORV_PORT=8080\n"
                                                  "  ORV_MDNS_DISABLED = 1  \n"
                                                  "; an old comment\n"
                                                  "QUOTED=\"a b\"\n"
                                                  "SINGLE='c'\n"
                                                  "no assignment here\n"
                                                  "=nameless\n"
                                                  "EMPTY=\n"
                                                  "ORV_PORT=8081\r\n");
    const Environment expected{{"ORV_PORT", "8081"},
                               {"ORV_MDNS_DISABLED", "1"},
                               {"QUOTED", "a b"},
                               {"SINGLE", "c"},
                               {"EMPTY", ""}};
    EXPECT_EQ(environment, expected);
}

TEST(SettingsStatusParts, ReadsTheUnitsEnvironmentAsSystemctlShowsIt) {
    struct Case {
        std::string shown;
        Environment expected;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"ORV_PORT=8080", {{"ORV_PORT", "8080"}}},
        {"ORV_PORT=8080 ORV_MDNS_DISABLED=1", {{"ORV_PORT", "8080"}, {"ORV_MDNS_DISABLED", "1"}}},
        {"\"NAME=two words\"  ORV_PORT=1\n", {{"NAME", "two words"}, {"ORV_PORT", "1"}}},
        {"ORV_PORT=1 ORV_PORT=2", {{"ORV_PORT", "2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUnitEnvironment(c.shown), c.expected) << c.shown;
    }
}

TEST(SettingsStatusParts, ReadsThePortAsTheDaemonDoes) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases{
        {"5154", 5154},
        {"+8080", 8080},
        {"0", 0},
        {"-0", 0},
        {"65535", 65535},
        {"0008080", 8080},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"80 ", std::nullopt},
        {"8o", std::nullopt},
        {"+", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePort(c.text), c.port) << c.text;
    }
}

TEST(SettingsStatusParts, TheEnvironmentFileWinsOverTheUnitAndABadPortKeepsTheDefault) {
    constexpr std::string_view file = "/etc/orvane-server/orv-daemon.env";
    struct Case {
        const char* name;
        Environment unit;
        std::optional<Environment> environmentFile;
        std::uint16_t port;
        std::string source;
        std::optional<std::string> badPort;
        bool advertisingDisabled;
    };
    const std::vector<Case> cases{
        {"nothing set", {}, std::nullopt, 5154, "the default", std::nullopt, false},
        {"the unit",
         {{"ORV_PORT", "8080"}},
         std::nullopt,
         8080,
         "the unit's Environment=",
         std::nullopt,
         false},
        {"the file over the unit",
         {{"ORV_PORT", "8080"}, {"ORV_MDNS_DISABLED", "1"}},
         Environment{{"ORV_PORT", "9090"}, {"ORV_MDNS_DISABLED", "0"}},
         9090,
         std::string(file),
         std::nullopt,
         false},
        {"a bad port in the file",
         {{"ORV_PORT", "8080"}},
         Environment{{"ORV_PORT", "http"}},
         5154,
         "the default",
         std::string("http"),
         false},
        {"a flag is on only for 1",
         {{"ORV_MDNS_DISABLED", "true"}},
         std::nullopt,
         5154,
         "the default",
         std::nullopt,
         false},
        {"advertising off in the file",
         {},
         Environment{{"ORV_MDNS_DISABLED", "1"}},
         5154,
         "the default",
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = resolveSettings(c.unit, c.environmentFile, file);
        EXPECT_EQ(settings.port, c.port);
        EXPECT_EQ(settings.portSource, c.source);
        EXPECT_EQ(settings.badPort, c.badPort);
        EXPECT_EQ(settings.advertisingDisabled, c.advertisingDisabled);
    }
}

TEST(SettingsStatusParts, WordsTheKeepAwakeStateAndWhyItIsUnknown) {
    const std::string off =
        R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false,"expiresAt":null}})";
    const std::string timed =
        R"({"status":true,"battery":{"available":false},"keepAwake":{"active":true,"expiresAt":"2025-03-01T18:30:00Z"}})";
    const std::string unlimited =
        R"({"status":true,"battery":{"available":false},"keepAwake":{"active":true,"expiresAt":null}})";
    struct Case {
        std::optional<HttpAnswer> answer;
        bool passwordGiven;
        std::string line;
    };
    const std::vector<Case> cases{
        {HttpAnswer{200, off}, false, "off"},
        {HttpAnswer{200, timed}, true, "on until 2025-03-01T18:30:00Z"},
        {HttpAnswer{200, unlimited}, false, "on, without a time limit"},
        {HttpAnswer{200, "{}"}, false, "unknown: the daemon's answer could not be read"},
        {HttpAnswer{401, ""}, false,
         "unknown: a password protects the control API (set ORVANE_PASSWORD to read it)"},
        {HttpAnswer{401, ""}, true, "unknown: the daemon refused the password in ORVANE_PASSWORD"},
        {HttpAnswer{429, ""}, true, "unknown: too many wrong passwords from here; try again later"},
        {HttpAnswer{403, ""}, false, "unknown: the daemon answered with HTTP status 403"},
        {std::nullopt, false, "unknown: the daemon did not answer in time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeKeepAwake(c.answer, c.passwordGiven), c.line)
            << (c.answer ? c.answer->body : "no answer");
    }
}

TEST(SettingsStatusParts, WordsTheTlsModeFingerprintAndExpiry) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    const std::string pin = "hRknU3nqgCEmfEksWSpPmbtgoe28pnTQIu-oNpNcLrk";
    const std::string machine =
        R"({"mode":"optional","tlsfp":")" + pin +
        R"(","code":"8519-2753-79ea-8021","source":"machine","expiresAt":"2028-01-18T17:00:06Z"})";
    const std::string administrator =
        R"({"mode":"required","tlsfp":")" + pin +
        R"(","code":"8519-2753-79ea-8021","source":"administrator","expiresAt":"2027-05-01T00:00:00Z"})";
    struct Case {
        std::optional<HttpAnswer> answer;
        Lines lines;
    };
    const std::vector<Case> cases{
        {HttpAnswer{200, machine},
         {{"TLS:", "optional: HTTPS and plain HTTP on the same port"},
          {"Fingerprint:", "8519-2753-79ea-8021 (the machine CA's key; tlsfp " + pin + ")"},
          {"Certificate:", "valid until 2028-01-18T17:00:06Z; renewed by itself. Trust the CA "
                           "from http://desk.local:5154/ca.crt and compare the fingerprint"}}},
        {HttpAnswer{200, administrator},
         {{"TLS:", "required (ORV_TLS=required): HTTPS for the control API; plain HTTP answers "
                   "only /info and /ca.crt and sends the page to HTTPS"},
          {"Fingerprint:",
           "8519-2753-79ea-8021 (the administrator's certificate's key; tlsfp " + pin + ")"},
          {"Certificate:", "valid until 2027-05-01T00:00:00Z; the administrator renews it"}}},
        {HttpAnswer{200, R"({"mode":"off"})"}, {{"TLS:", "off (ORV_TLS=off): plain HTTP only"}}},
        {HttpAnswer{200, R"({"mode":"optional"})"},
         {{"TLS:", "optional: HTTPS and plain HTTP on the same port"},
          {"Fingerprint:", "none: the daemon has no certificate yet (its log says why)"}}},
        {HttpAnswer{404, ""}, {{"TLS:", "no: this daemon predates TLS (plain HTTP only)"}}},
        {HttpAnswer{200, "[]"}, {{"TLS:", "unknown: the daemon's answer could not be read"}}},
        {std::nullopt, {{"TLS:", "unknown: the daemon did not answer in time"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeTls(c.answer, "desk.local:5154"), c.lines)
            << (c.answer ? c.answer->body : "no answer");
    }
}

TEST(SettingsStatusParts, WordsTheMqttBridgeFromItsStatusFile) {
    DaemonSettings on;
    on.mqttUrl = "mqtt://broker.lan:1883";
    const std::string connected =
        R"({"state":"connected","broker":"mqtt://broker.lan:1883","since":"2026-01-02T03:04:05Z","device":"3d40"})";
    const std::string retrying =
        R"({"state":"retrying","broker":"mqtt://broker.lan:1883","since":"2026-01-02T03:04:05Z","detail":"Connection refused"})";
    const std::string refused =
        R"({"state":"refused","since":"2026-01-02T03:04:05Z","detail":"ORV_MQTT_URL must start with mqtt:// or mqtts://"})";
    const std::string stopped =
        R"({"state":"stopped","broker":"mqtt://broker.lan:1883","since":"2026-01-02T03:04:05Z"})";
    struct Case {
        DaemonSettings settings;
        std::optional<std::string> file;
        bool answers;
        std::string line;
    };
    const std::vector<Case> cases{
        {DaemonSettings{}, connected, true, "off (ORV_MQTT_URL is not set)"},
        {on, connected, true,
         "connected to mqtt://broker.lan:1883 since 2026-01-02T03:04:05Z (device 3d40)"},
        {on, retrying, true,
         "retrying mqtt://broker.lan:1883 since 2026-01-02T03:04:05Z: Connection refused"},
        {on, refused, true, "off: ORV_MQTT_URL must start with mqtt:// or mqtts://"},
        {on, stopped, true, "not running (the daemon is not running)"},
        {on, connected, false, "not running (the daemon is not running)"},
        {on, std::nullopt, true,
         "set to mqtt://broker.lan:1883, but the daemon says nothing about it (restart it to "
         "start the bridge)"},
        {on, std::nullopt, false, "set to mqtt://broker.lan:1883; the daemon is not running"},
        {on, "{not json", true, "unknown (its status file cannot be read)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeMqttBridge(c.settings, c.file, c.answers), c.line)
            << c.file.value_or("no file");
    }
}

TEST(SettingsStatusParts, TheBridgesSettingsComeFromTheDaemonsEnvironment) {
    const auto settings =
        resolveSettings({{"ORV_MQTT_URL", "mqtt://a"}},
                        Environment{{"ORV_MQTT_URL", "mqtts://b"}, {"ORV_STATE_DIR", "/srv/orv"}},
                        "/etc/orvane-server/orv-daemon.env");
    EXPECT_EQ(settings.mqttUrl, "mqtts://b");
    EXPECT_EQ(settings.stateDirectory, "/srv/orv");
    EXPECT_EQ(resolveSettings({}, std::nullopt, "").stateDirectory, "/var/lib/orvane-server");
}

// A password with a line break would add header lines of its own: it is never sent, not even
// a connection is made.
TEST(SettingsStatusParts, APasswordWithALineBreakIsNeverSent) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);
    auto connectionWaiting = [&] {
        pollfd waiting{listener, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    };

    EXPECT_FALSE(httpGet(port, "/control/info", std::string("pw\r\nX-Other: 1"),
                         std::chrono::milliseconds(200)));
    EXPECT_FALSE(connectionWaiting());
    // The same request with a plain password does connect (nobody answers it here).
    EXPECT_FALSE(httpGet(port, "/control/info", std::string("pw"), std::chrono::milliseconds(200)));
    EXPECT_TRUE(connectionWaiting());
    ::close(listener);
}

} // namespace
} // namespace orv::settings
