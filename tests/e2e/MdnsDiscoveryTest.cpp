// The built daemon advertising itself from network namespace A, found by a browser in
// namespace B: what B resolves, the TXT record changing with the interfaces, name collisions
// on the real responder, withdrawal on stop, and avahi-daemon missing or restarting.
#include "DaemonHarness.hpp"
#include "MdnsTestNetwork.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::keyPinOfCertificate;
using orv::e2e::MdnsTestNetwork;
using orv::e2e::TemporaryDirectory;
using Side = MdnsTestNetwork::Side;
using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds on a loaded two-core machine.
constexpr auto startTimeout = 20s;
constexpr auto discoveryTimeout = 20s;
constexpr auto exitTimeout = 20s;
constexpr std::uint16_t port = 8191;
const std::string hostName = "orv-test-host";
const std::string serviceName = "Orvane Server";
const std::string publishedLine = "mDNS service published: Orvane Server (_orv._tcp) on port 8191";
const std::string stoppedLine = "mDNS advertising stopped";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const std::string& what, double seconds) {
    std::printf("[ measured ] %s: %.2f s\n", what.c_str(), seconds);
    std::fflush(stdout);
}

std::vector<std::string> mdnsLines(const DaemonProcess& daemon) {
    std::vector<std::string> lines;
    for (const auto& message : daemon.logMessages()) {
        if (message.starts_with("mDNS")) {
            lines.push_back(message);
        }
    }
    return lines;
}

class MdnsDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        if (auto reason = MdnsTestNetwork::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        network = std::make_unique<MdnsTestNetwork>();
    }

    // The daemon in namespace A on A's bus, with a known host name, advertising.
    std::unique_ptr<DaemonProcess>
    startDaemon(const std::filesystem::path& base, std::vector<std::string> arguments = {},
                std::map<std::string, std::string> environment = {}) {
        DaemonOptions options;
        if (!arguments.empty())
            options.arguments = std::move(arguments);
        options.environment = {
            {"ORV_PORT", std::to_string(port)},
            {"ORV_MDNS_DISABLED", "0"},
            {"ORV_CONFIG_DIR", (base / "config").string()},
        };
        for (auto& [name, value] : environment)
            options.environment[name] = value;
        options.networkNamespace = network->peer(Side::A).netns;
        options.runDirectory = network->peer(Side::A).runDirectory;
        options.hostName = hostName;
        auto daemon = std::make_unique<DaemonProcess>(base, options);
        EXPECT_TRUE(daemon->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon->standardError();
        return daemon;
    }

    // Waits until the daemon's log holds `count` mDNS lines, the last of them `last`.
    static bool waitForMdnsLines(const DaemonProcess& daemon, std::size_t count,
                                 const std::string& last,
                                 std::chrono::milliseconds timeout = discoveryTimeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto lines = mdnsLines(daemon);
            if (lines.size() >= count && lines[count - 1] == last) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    void stopDaemon(DaemonProcess& daemon) {
        daemon.sendSignal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(exitTimeout), 0) << daemon.standardError();
    }

    // What the daemon advertises before any interface: its version, the computer name and how
    // to trust its TLS (the pin of the machine CA it made at its first start).
    static std::map<std::string, std::string> baseTxt(const DaemonProcess& daemon) {
        return {{"version", "2.0.0"},
                {"hostname", hostName},
                {"tls", "1"},
                {"tlsfp", keyPinOfCertificate(daemon.stateDirectory() / "tls" / "ca.crt")}};
    }

    std::map<std::string, std::string> fullTxt(const DaemonProcess& daemon) const {
        const auto& a = network->peer(Side::A);
        auto txt = baseTxt(daemon);
        txt.insert({{"mac0", a.mac}, {"wired0", "1"}, {"nic0", a.interface}});
        return txt;
    }

    TemporaryDirectory temp;
    std::unique_ptr<MdnsTestNetwork> network;
};

TEST_F(MdnsDiscoveryTest, APeerResolvesTheServiceAndSeesItGoOnStop) {
    network->startAvahi(Side::A);
    network->startAvahi(Side::B);
    network->addDefaultRouteOnA();
    network->startBrowser();

    const auto started = Clock::now();
    auto daemon = startDaemon(temp.path());
    const auto service = network->waitForServiceOnB(serviceName, discoveryTimeout);
    ASSERT_TRUE(service.has_value())
        << ::testing::PrintToString(daemon->logMessages()) << network->avahiLog(Side::A);
    report("daemon start to service resolvable in the peer namespace", secondsSince(started));

    EXPECT_EQ(service->type, "_orv._tcp");
    EXPECT_EQ(service->port, port);
    EXPECT_EQ(service->address, network->peer(Side::A).address);
    // The veth end is virtual but carries the default route, so it is advertised, as wired.
    EXPECT_EQ(service->txt, fullTxt(*daemon));
    EXPECT_EQ(service->txt.at("tlsfp").size(), 43u);

    ASSERT_TRUE(waitForMdnsLines(*daemon, 1, publishedLine));
    const auto messages = daemon->logMessages();
    const auto listening =
        std::find(messages.begin(), messages.end(), "HTTP server listening on 0.0.0.0:8191");
    const auto published = std::find(messages.begin(), messages.end(), publishedLine);
    EXPECT_LT(listening, published);
    EXPECT_EQ(daemon->request("GET", port, "/info/status").status, 200);

    // What the control page shows and advises: the advertised computer name, and the name by
    // which the peer finds this machine, which is the responder's (here another than the host
    // name, as after a name conflict).
    const auto server = daemon->request("GET", port, "/info/server");
    ASSERT_EQ(server.status, 200) << server.body;
    const auto facts = boost::json::parse(server.body);
    const auto& a = network->peer(Side::A);
    EXPECT_EQ(facts.at("computerName"), service->txt.at("hostname").c_str());
    EXPECT_EQ(facts.at("localName"), a.mdnsName.c_str());
    EXPECT_EQ(facts.at("dryRun"), false);
    const auto resolved = network->run(Side::B, {"avahi-resolve", "-4", "-n", a.mdnsName});
    EXPECT_NE(resolved.output.find(a.address), std::string::npos) << resolved.output;

    const auto stopping = Clock::now();
    daemon->sendSignal(SIGTERM);
    EXPECT_TRUE(network->waitUntilGoneFromB(serviceName, 10s)) << "the peer still sees the service";
    report("stop signal to service gone from the peer", secondsSince(stopping));
    EXPECT_EQ(daemon->waitForExit(exitTimeout), 0);
    const auto all = daemon->logMessages();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], stoppedLine);
    EXPECT_EQ(all.back(), "Orvane Server daemon stopped");
}

// The port published is the one the server really listens on, also when the command line
// moved it away from ORV_PORT: clients are never sent where nothing listens.
TEST_F(MdnsDiscoveryTest, ThePublishedPortFollowsTheCommandLine) {
    network->startAvahi(Side::A);
    network->startAvahi(Side::B);
    network->addDefaultRouteOnA();
    network->startBrowser();

    constexpr std::uint16_t moved = port + 7;
    auto daemon = startDaemon(temp.path(), {"serve", "--port", std::to_string(moved)});
    const auto service = network->waitForServiceOnB(serviceName, discoveryTimeout);
    ASSERT_TRUE(service.has_value()) << ::testing::PrintToString(daemon->logMessages());
    EXPECT_EQ(service->port, moved);
    EXPECT_EQ(daemon->request("GET", moved, "/info/status").status, 200);
    EXPECT_EQ(daemon->request("GET", port, "/info/status").status, 0);
    stopDaemon(*daemon);
}

TEST_F(MdnsDiscoveryTest, TheTxtRecordFollowsAnInterfaceThatComesUpLater) {
    network->startAvahi(Side::A);
    network->startAvahi(Side::B);
    network->startBrowser();

    // No default route yet: the only interface is virtual and not primary, so nothing but the
    // version and the computer name is advertised (a laptop before its network is up).
    auto daemon = startDaemon(temp.path());
    const auto before = network->waitForServiceOnB(serviceName, discoveryTimeout);
    ASSERT_TRUE(before.has_value()) << ::testing::PrintToString(daemon->logMessages());
    EXPECT_EQ(before->txt, baseTxt(*daemon));

    const auto changed = Clock::now();
    network->addDefaultRouteOnA();
    const auto after =
        network->waitForServiceOnB(serviceName, discoveryTimeout, [](const auto& service) {
            return service.txt.contains("mac0");
        });
    ASSERT_TRUE(after.has_value()) << ::testing::PrintToString(daemon->logMessages());
    report("interface change to updated TXT record in the peer namespace", secondsSince(changed));
    EXPECT_EQ(after->txt, fullTxt(*daemon));

    stopDaemon(*daemon);
    const std::vector<std::string> expected{
        publishedLine,
        "mDNS TXT record updated for changed network interfaces (interfaces: " +
            network->peer(Side::A).interface + ")",
        stoppedLine,
    };
    EXPECT_EQ(mdnsLines(*daemon), expected) << "updated in place, without publishing again";
}

// A client learns from the record how to trust the daemon: the pin of the machine CA, then of
// the administrator's own certificate once it is put in place (updated in place, without a
// restart); with ORV_TLS=off the record offers no TLS at all.
TEST_F(MdnsDiscoveryTest, TheTxtRecordCarriesThePinOfTheCertificateInForce) {
    network->startAvahi(Side::A);
    network->startAvahi(Side::B);
    network->addDefaultRouteOnA();
    network->startBrowser();

    const auto base = temp.path() / "first";
    auto daemon = startDaemon(base);
    const auto machine = network->waitForServiceOnB(serviceName, discoveryTimeout);
    ASSERT_TRUE(machine.has_value()) << ::testing::PrintToString(daemon->logMessages());
    EXPECT_EQ(machine->txt, fullTxt(*daemon));
    std::size_t bytes = 0; // on the wire: a length byte and "key=value" per entry
    for (const auto& [key, value] : machine->txt)
        bytes += 1 + key.size() + 1 + value.size();
    EXPECT_LT(bytes, 400u);

    // The administrator's own certificate, made with the openssl tool as an administrator would.
    const auto tlsDirectory = base / "config" / "tls";
    std::filesystem::create_directories(tlsDirectory);
    ASSERT_EQ(orv::e2e::runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                    (tlsDirectory / "key.pem").string(), "-out",
                                    (base / "cert.pem").string(), "-subj", "/O=Test", "-addext",
                                    "subjectAltName=DNS:" + hostName + ".local", "-days", "30"})
                  .exitCode,
              0);
    std::filesystem::rename(base / "cert.pem", tlsDirectory / "cert.pem");
    const std::string administratorPin = keyPinOfCertificate(tlsDirectory / "cert.pem");
    ASSERT_EQ(administratorPin.size(), 43u);
    const auto updated =
        network->waitForServiceOnB(serviceName, discoveryTimeout, [&](const auto& service) {
            return service.txt.contains("tlsfp") && service.txt.at("tlsfp") == administratorPin;
        });
    ASSERT_TRUE(updated.has_value()) << ::testing::PrintToString(daemon->logMessages());
    auto expected = fullTxt(*daemon);
    expected["tlsfp"] = administratorPin;
    EXPECT_EQ(updated->txt, expected);
    stopDaemon(*daemon);
    const auto lines = mdnsLines(*daemon);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "mDNS TXT record updated for a changed TLS certificate (interfaces: " +
                            network->peer(Side::A).interface + ")"),
              lines.end())
        << ::testing::PrintToString(lines);
    ASSERT_TRUE(network->waitUntilGoneFromB(serviceName, 10s));

    auto plain = startDaemon(temp.path() / "second", {}, {{"ORV_TLS", "off"}});
    // B may still resolve the first daemon's records from its cache for a moment (a slow
    // machine): wait for one without TLS; a daemon that advertised TLS here never gives one.
    const auto off =
        network->waitForServiceOnB(serviceName, discoveryTimeout, [&](const auto& service) {
            return !service.txt.contains("tls") && !service.txt.contains("tlsfp");
        });
    ASSERT_TRUE(off.has_value()) << ::testing::PrintToString(plain->logMessages());
    auto withoutTls = fullTxt(*plain);
    withoutTls.erase("tls");
    withoutTls.erase("tlsfp");
    EXPECT_EQ(off->txt, withoutTls);
    EXPECT_FALSE(std::filesystem::exists(plain->stateDirectory() / "tls")) << "no CA is made";
    stopDaemon(*plain);
}

TEST_F(MdnsDiscoveryTest, NameCollisionsOnTheRealResponder) {
    const std::string withHost = "Orvane Server (" + hostName + ")";
    auto collision = [&](const char* delay, const std::string& name, const char* counter) {
        return std::string("mDNS publish collision (error -72001); retrying in ") + delay +
               "s as '" + name + "' (" + counter + ")";
    };
    struct Case {
        const char* name;
        Side holder;
        std::vector<std::string> heldNames;
        std::vector<std::string> expected;
        std::optional<std::string> resolvedAs;
    };
    const Case cases[] = {
        {"another host holds the name: the fourth attempt carries the computer name",
         Side::B,
         {serviceName},
         {collision("0.5", serviceName, "2/6"), collision("1.0", serviceName, "3/6"),
          collision("1.5", withHost, "4/6"),
          "mDNS service published: " + withHost + " (_orv._tcp) on port 8191"},
         withHost},
        {"this host holds both names: six attempts, then the final line",
         Side::A,
         {serviceName, withHost},
         {collision("0.5", serviceName, "2/6"), collision("1.0", serviceName, "3/6"),
          collision("1.5", withHost, "4/6"), collision("2.0", withHost, "5/6"),
          collision("2.0", withHost, "6/6"),
          "mDNS publish failed (error -72001, name collision): another Orvane Server instance may "
          "already be "
          "advertising on this Mac"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.reset();
        network = std::make_unique<MdnsTestNetwork>();
        network->startAvahi(Side::A);
        network->startAvahi(Side::B);
        network->startBrowser();
        for (const auto& name : c.heldNames) {
            network->holdServiceName(c.holder, name);
        }
        TemporaryDirectory run;
        auto daemon = startDaemon(run.path());
        EXPECT_TRUE(waitForMdnsLines(*daemon, c.expected.size(), c.expected.back(), 40s))
            << ::testing::PrintToString(mdnsLines(*daemon));
        EXPECT_EQ(mdnsLines(*daemon), c.expected);
        if (c.resolvedAs) {
            const auto service = network->waitForServiceOnB(*c.resolvedAs, discoveryTimeout);
            ASSERT_TRUE(service.has_value());
            EXPECT_EQ(service->port, port);
        }
        stopDaemon(*daemon);
        EXPECT_EQ(mdnsLines(*daemon).back(), stoppedLine);
    }
}

TEST_F(MdnsDiscoveryTest, PublishesAgainWhenAvahiDaemonComesBack) {
    const std::string unavailable =
        "mDNS responder not available (is avahi-daemon running?); publishing once it is";
    const std::string back = "mDNS responder available again; publishing 'Orvane Server'";
    struct Case {
        const char* name;
        bool runningAtStart;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"avahi-daemon starts after the daemon", false, {unavailable, back, publishedLine}},
        {"avahi-daemon restarts while the service is published",
         true,
         {publishedLine, unavailable, back, publishedLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.reset();
        network = std::make_unique<MdnsTestNetwork>();
        network->startAvahi(Side::B);
        network->startBrowser();
        TemporaryDirectory run;
        if (c.runningAtStart) {
            network->startAvahi(Side::A);
        }
        auto daemon = startDaemon(run.path());
        if (c.runningAtStart) {
            ASSERT_TRUE(network->waitForServiceOnB(serviceName, discoveryTimeout).has_value());
            network->stopAvahi(Side::A);
            EXPECT_TRUE(network->waitUntilGoneFromB(serviceName, 10s));
        }
        ASSERT_TRUE(waitForMdnsLines(*daemon, c.expected.size() - 2, unavailable))
            << ::testing::PrintToString(mdnsLines(*daemon));
        // The HTTP API does not wait for the responder.
        EXPECT_EQ(daemon->request("GET", port, "/info/status").status, 200);

        const auto restarted = Clock::now();
        network->startAvahi(Side::A);
        EXPECT_TRUE(waitForMdnsLines(*daemon, c.expected.size(), publishedLine))
            << ::testing::PrintToString(mdnsLines(*daemon));
        EXPECT_TRUE(network->waitForServiceOnB(serviceName, discoveryTimeout).has_value());
        report(std::string(c.name) +
                   ": avahi-daemon start to service resolvable in the peer namespace",
               secondsSince(restarted));
        stopDaemon(*daemon);
        auto expected = c.expected;
        expected.push_back(stoppedLine);
        EXPECT_EQ(mdnsLines(*daemon), expected);
    }
}

} // namespace
