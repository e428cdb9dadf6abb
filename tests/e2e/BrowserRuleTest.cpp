// The browser rule of the built daemon, with curl playing the browser (its headers set by
// hand): the origins the owner allows, from the environment or a .env file, and the names the
// daemon knows itself by, the mDNS responder's current one included.
#include "DaemonHarness.hpp"
#include "MdnsTestNetwork.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::MdnsTestNetwork;
using orv::e2e::TemporaryDirectory;
using Side = MdnsTestNetwork::Side;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr std::uint16_t port = 8192;
const std::string own = "127.0.0.1:" + std::to_string(port);

int statusOf(DaemonProcess& daemon, const std::string& host, const std::string& origin) {
    std::vector<std::string> headers{"Host: " + host, "Sec-Fetch-Site: same-origin"};
    if (!origin.empty())
        headers.push_back("Origin: " + origin);
    return daemon.request("GET", port, "/control/info", headers).status;
}

bool logHas(const DaemonProcess& daemon, const std::string& message) {
    for (const auto& line : daemon.logMessages())
        if (line == message)
            return true;
    return false;
}

TEST(BrowserRuleE2e, AllowedOriginsComeFromTheEnvironmentOrADotEnvFile) {
    if (auto reason = DaemonProcess::unavailableReason())
        GTEST_SKIP() << *reason;
    const std::string setting = "http://dash.lan:8123 dash.lan https://proxy.example/";
    for (const bool fromDotEnv : {false, true}) {
        SCOPED_TRACE(fromDotEnv ? ".env" : "environment");
        TemporaryDirectory temp;
        DaemonOptions options;
        options.environment = {{"ORV_PORT", std::to_string(port)},
                               {"ORV_CONFIG_DIR", (temp.path() / "config").string()}};
        if (fromDotEnv)
            std::ofstream(temp.path() / ".env") << "ORV_ALLOWED_ORIGINS=\"" << setting << "\"\n";
        else
            options.environment["ORV_ALLOWED_ORIGINS"] = setting;
        DaemonProcess daemon(temp.path(), options);
        ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
            << daemon.standardError();
        EXPECT_TRUE(logHas(daemon, "Ignoring ORV_ALLOWED_ORIGINS entry (not an origin): dash.lan"));
        EXPECT_TRUE(logHas(daemon, "Browsers may also use /control from: http://dash.lan:8123 "
                                   "https://proxy.example"));

        EXPECT_EQ(statusOf(daemon, own, "http://dash.lan:8123"), 200);
        EXPECT_EQ(statusOf(daemon, "proxy.example", "https://proxy.example"), 200);
        EXPECT_EQ(statusOf(daemon, own, "http://dash.lan:8124"), 403);
        EXPECT_EQ(statusOf(daemon, "dash.lan:" + std::to_string(port), ""), 403);
        // Without browser headers nothing is looked at.
        EXPECT_EQ(daemon.request("GET", port, "/control/info", {"Host: anything.example"}).status,
                  200);
    }
}

// The port a browser must name is the one the server listens on, also when --port moves it.
TEST(BrowserRuleE2e, ThePortIsTheOneTheServerListensOn) {
    if (auto reason = DaemonProcess::unavailableReason())
        GTEST_SKIP() << *reason;
    TemporaryDirectory temp;
    DaemonOptions options;
    options.environment = {{"ORV_PORT", std::to_string(port)},
                           {"ORV_CONFIG_DIR", (temp.path() / "config").string()}};
    const std::uint16_t moved = port + 1;
    options.arguments = {"serve", "--port", std::to_string(moved)};
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    auto status = [&](std::uint16_t named) {
        return daemon
            .request("GET", moved, "/control/info",
                     {"Host: localhost:" + std::to_string(named), "Sec-Fetch-Site: none"})
            .status;
    };
    EXPECT_EQ(status(moved), 200);
    EXPECT_EQ(status(port), 403);
}

// avahi-daemon on the daemon's side answers as "orvmdns-a.local" while the host name is
// another: both names are the daemon's while the responder runs; the responder's is no longer
// once it has gone.
TEST(BrowserRuleE2e, TheMdnsRespondersCurrentNameIsOneOfTheDaemons) {
    if (auto reason = DaemonProcess::unavailableReason())
        GTEST_SKIP() << *reason;
    if (auto reason = MdnsTestNetwork::unavailableReason())
        GTEST_SKIP() << *reason;
    MdnsTestNetwork network;
    network.startAvahi(Side::A);
    TemporaryDirectory temp;
    DaemonOptions options;
    options.environment = {{"ORV_PORT", std::to_string(port)},
                           {"ORV_MDNS_DISABLED", "0"},
                           {"ORV_CONFIG_DIR", (temp.path() / "config").string()}};
    options.networkNamespace = network.peer(Side::A).netns;
    options.runDirectory = network.peer(Side::A).runDirectory;
    options.hostName = "orv-browser-host";
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("mDNS service published", startTimeout))
        << daemon.standardError();

    const std::string avahiName = "orvmdns-a.local:" + std::to_string(port);
    const std::string hostName = "orv-browser-host.local:" + std::to_string(port);
    EXPECT_EQ(statusOf(daemon, avahiName, "http://" + avahiName), 200);
    EXPECT_EQ(statusOf(daemon, "ORVMDNS-A.local.:" + std::to_string(port), ""), 200);
    EXPECT_EQ(statusOf(daemon, hostName, "http://" + hostName), 200);
    EXPECT_EQ(statusOf(daemon, "orvmdns-b.local:" + std::to_string(port), ""), 403);

    network.stopAvahi(Side::A);
    ASSERT_TRUE(daemon.waitForLogMessage("mDNS responder not available", startTimeout));
    EXPECT_EQ(statusOf(daemon, avahiName, ""), 403);
    EXPECT_EQ(statusOf(daemon, hostName, ""), 200);
}

} // namespace
