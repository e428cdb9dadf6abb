// The built orvane against built daemons, across a veth pair between two network namespaces
// that each test makes (MdnsTestNetwork): the daemons run in namespace A, dry-run, advertising
// through A's avahi-daemon with their TLS key; orvane runs in namespace B, as a user's shell on
// another computer would, browsing through B's avahi-daemon. Attackers (impostors, poisoned
// advertisements, a flood of fake services, a man in the middle) play in namespace A too.
// Nothing reaches the machine's own network.
#include "DaemonHarness.hpp"
#include "FileContents.hpp"
#include "MdnsTestNetwork.hpp"
#include "SessionFixtures.hpp"
#include "TestCertificates.hpp"
#include "WaitUntil.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/DeviceTokenFile.hpp>
#include <OrvaneShared/KeyPin.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#ifndef ORVANE_PATH
#error "ORVANE_PATH must name the built orvane"
#endif
#ifndef ORVANE_TEST_SCRIPTS
#error "ORVANE_TEST_SCRIPTS must name tests/client"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::FakeSeat;
using orv::e2e::MdnsTestNetwork;
using orv::test::TemporaryDirectory;
using Side = MdnsTestNetwork::Side;
using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds on a loaded two-core machine.
constexpr auto startTimeout = 20s;
constexpr auto discoveryTimeout = 30s;
constexpr auto lineTimeout = 20s;
constexpr std::uint16_t deskPort = 8291;
constexpr std::uint16_t labPort = 8292;
const std::string deskName = "Orvane Server";
const std::string password = "correct horse";

using orv::test::readFile;
using orv::test::waitUntil;

std::size_t count(const std::vector<std::string>& messages, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); }));
}

// Waits until the daemon's log holds `wanted` messages that start with `prefix`.
bool waitForCount(const DaemonProcess& daemon, const std::string& prefix, std::size_t wanted,
                  std::chrono::milliseconds timeout = lineTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (count(daemon.logMessages(), prefix) < wanted) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string text(const boost::json::value& value) {
    return value.is_string() ? std::string(value.get_string()) : "(not a string)";
}

void report(const std::string& what, double seconds) {
    std::printf("[ measured ] %s: %.2f s\n", what.c_str(), seconds);
    std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct OrvaneRun {
    int exitCode = -1;
    std::string output; // standard output
    std::string errors; // standard error
    double seconds = 0;
};

std::ostream& operator<<(std::ostream& out, const OrvaneRun& run) {
    return out << "exit " << run.exitCode << "\nstdout:\n"
               << run.output << "stderr:\n"
               << run.errors;
}

// A UDP listener on port 9 in namespace A that writes one line per datagram: the address it
// was sent to and its bytes in hex. (IP_PKTINFO is 8 on Linux; Python does not name it.)
constexpr const char* udpListener = R"(import socket
IP_PKTINFO = 8
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.bind(("0.0.0.0", 9))
print("ready", flush=True)
while True:
    data, ancillary, flags, sender = s.recvmsg(2048, 256)
    destination = "?"
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(value[8:12])
    print("datagram", destination, data.hex(), flush=True)
)";

class ClientNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason())
            GTEST_SKIP() << *reason;
        if (auto reason = MdnsTestNetwork::unavailableReason())
            GTEST_SKIP() << *reason;
        network = std::make_unique<MdnsTestNetwork>();
        network->startAvahi(Side::A);
        network->startAvahi(Side::B);
        // With the default route the veth end is A's primary interface, so it is advertised.
        network->addDefaultRouteOnA();
        fs::create_directories(temp.path() / "cache");
        fs::create_directories(temp.path() / "home");
        fs::create_directories(temp.path() / "config");
        std::ofstream(passwordFile()) << password << "\n";
    }

    const MdnsTestNetwork::Peer& a() const { return network->peer(Side::A); }

    // A dry-run daemon in namespace A, advertising as the computer `hostName`, with somebody
    // (or nobody) at the screen as `seat` shows. Daemons of the same `state` have the same
    // machine CA, so the same key.
    std::unique_ptr<DaemonProcess> startDaemon(const std::string& name, std::uint16_t port,
                                               const std::string& hostName,
                                               const std::string& state = "") {
        const fs::path base = temp.path() / name;
        fs::create_directories(base);
        DaemonOptions options;
        options.environment = {
            {"ORV_PORT", std::to_string(port)},
            {"ORV_DRY_RUN", "1"},
            {"ORV_MDNS_DISABLED", "0"},
            {"ORV_CONFIG_DIR", (temp.path() / "config").string()},
            {"ORV_STATE_DIR", (temp.path() / ("state-" + (state.empty() ? name : state))).string()},
        };
        options.networkNamespace = a().netns;
        options.runDirectory = a().runDirectory;
        options.hostName = hostName;
        options.bindMounts = seat.mounts();
        auto daemon = std::make_unique<DaemonProcess>(base, options);
        EXPECT_TRUE(daemon->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon->standardError();
        return daemon;
    }

    // The pin of a daemon's key, read from its machine CA (what orvane-settings status shows).
    static orv::KeyPin keyOf(const DaemonProcess& daemon) {
        const auto pin = orv::KeyPin::parse(
            orv::e2e::keyPinOfCertificate(daemon.stateDirectory() / "tls" / "ca.crt"));
        EXPECT_TRUE(pin.has_value()) << "no machine CA in " << daemon.stateDirectory();
        return pin.value_or(*orv::KeyPin::parse(std::string(43, 'A')));
    }

    // Waits until the daemon is published and namespace B's responder knows it by `name`.
    void waitUntilFound(const DaemonProcess& daemon, const std::string& name) {
        EXPECT_TRUE(
            waitForCount(daemon, "mDNS service published: " + name + " (", 1, discoveryTimeout))
            << ::testing::PrintToString(daemon.logMessages());
        EXPECT_TRUE(network->waitForServiceOnB(name, discoveryTimeout).has_value())
            << network->avahiLog(Side::A);
    }

    static void stop(DaemonProcess& daemon) {
        daemon.sendSignal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(20s), 0) << daemon.standardError();
    }

    // orvane in namespace B with its own cache and configuration directories; `environment`
    // as NAME=VALUE.
    OrvaneRun orvane(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}) {
        const fs::path errors = temp.path() / "orvane-stderr.txt";
        std::vector<std::string> command{"XDG_CACHE_HOME=" + (temp.path() / "cache").string(),
                                         "XDG_CONFIG_HOME=" + (temp.path() / "home").string(),
                                         "HOME=" + (temp.path() / "home").string()};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {"/bin/sh", "-c", R"(exec "$@" 2>"$0" </dev/null)",
                                       errors.string(), ORVANE_PATH});
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto started = Clock::now();
        const auto result = network->run(Side::B, command);
        OrvaneRun run{result.exitCode, result.output, readFile(errors),
                      std::chrono::duration<double>(Clock::now() - started).count()};
        return run;
    }

    // `orvane pair` the daemon known by `server`, comparing the code of its key.
    OrvaneRun pair(const std::string& server, const DaemonProcess& daemon,
                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"--timeout", "10",          "pair",
                                           server,      "--code",      keyOf(daemon).shortCode(),
                                           "--name",    "alice@laptop"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return orvane(arguments);
    }

    fs::path cacheFile() const { return temp.path() / "cache" / "orvane" / "servers.json"; }
    fs::path pairingsFile() const { return temp.path() / "home" / "orvane" / "paired.json"; }
    fs::path passwordFile() const { return temp.path() / "password.txt"; }

    // The device token orvane keeps for the paired server at `index`.
    std::string pairedToken(std::size_t index = 0) const {
        const auto json = orv::APIJSON::decoder().parse(readFile(pairingsFile()));
        if (!json || !json->is_object())
            return {};
        const auto& servers = json->get_object().at("servers").get_array();
        if (index >= servers.size() || !servers[index].at("token").is_string())
            return {};
        return std::string(servers[index].at("token").get_string());
    }

    void writePasswordFile() {
        auto config = orv::ApiAuthConfigWriter::makeConfig(true, password);
        ASSERT_TRUE(config.has_value());
        ASSERT_TRUE(
            orv::ApiAuthConfigWriter::write(*config, temp.path() / "config" / "api-auth.json"));
    }

    // A program in namespace A; its output in a file of the test's directory, returned.
    fs::path spawnOnA(const std::string& name, const std::vector<std::string>& arguments) {
        const fs::path output = temp.path() / (name + ".out");
        network->spawn(Side::A, arguments, output);
        return output;
    }

    // A listener in namespace A that records what it receives on `port` (recording_listener.py),
    // speaking TLS with `chainAndKey` when given. The file of what it received.
    fs::path startListener(std::uint16_t port,
                           const std::optional<std::pair<fs::path, fs::path>>& chainAndKey = {}) {
        const fs::path received = temp.path() / ("received-" + std::to_string(port) + ".hex");
        std::vector<std::string> command{
            "/usr/bin/python3", std::string(ORVANE_TEST_SCRIPTS) + "/recording_listener.py",
            std::to_string(port), received.string()};
        if (chainAndKey) {
            command.push_back(chainAndKey->first.string());
            command.push_back(chainAndKey->second.string());
        }
        const auto ready = spawnOnA("listener-" + std::to_string(port), command);
        EXPECT_TRUE(waitUntil([&] { return readFile(ready).starts_with("ready"); }, 20s))
            << readFile(ready);
        return received;
    }

    // An impostor in namespace A: a listener that records what it receives on `port`, and an
    // advertisement `name` for it with the TXT strings given. The file of what it received.
    fs::path startImpostor(const std::string& name, std::uint16_t port,
                           const std::vector<std::string>& txt) {
        const fs::path received = startListener(port);
        std::vector<std::string> publish{"avahi-publish", "-s", name, "_orv._tcp",
                                         std::to_string(port)};
        publish.insert(publish.end(), txt.begin(), txt.end());
        const auto published = spawnOnA("publish-" + std::to_string(port), publish);
        EXPECT_TRUE(waitUntil(
            [&] { return readFile(published).find("Established under name") != std::string::npos; },
            discoveryTimeout))
            << readFile(published);
        EXPECT_TRUE(network->waitForServiceOnB(name, discoveryTimeout).has_value());
        return received;
    }

    // Whether any of the secrets (hex of their bytes) is in what a listener recorded.
    static bool holdsAny(const fs::path& received, const std::vector<std::string>& secrets) {
        std::string all;
        std::istringstream lines(readFile(received));
        for (std::string line; std::getline(lines, line);)
            all += line;
        return std::any_of(secrets.begin(), secrets.end(), [&](const auto& secret) {
            return !secret.empty() && all.find(hex(secret)) != std::string::npos;
        });
    }

    TemporaryDirectory temp;
    FakeSeat seat{temp.path() / "logind"};
    std::unique_ptr<MdnsTestNetwork> network;
};

TEST_F(ClientNetworkTest, ListFindsTheServerWithItsKeyPortVersionAndMac) {
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);

    const OrvaneRun json = orvane({"list", "--json", "--timeout", "10"});
    ASSERT_EQ(json.exitCode, 0) << json;
    report("orvane list --json, the server already known to the peer's responder", json.seconds);
    const auto parsed = orv::APIJSON::decoder().parse(json.output);
    ASSERT_TRUE(parsed && parsed->is_array()) << json;
    ASSERT_EQ(parsed->get_array().size(), 1u) << json;
    auto server = parsed->get_array()[0].get_object();
    EXPECT_EQ(text(server.at("name")), deskName);
    EXPECT_EQ(text(server.at("host")), "orvmdns-a.local");
    EXPECT_EQ(text(server.at("address")), a().address);
    EXPECT_EQ(server.at("port").to_number<int>(), deskPort);
    EXPECT_EQ(text(server.at("version")), "2.0.0");
    EXPECT_EQ(text(server.at("computerName")), "orv-client-desk");
    EXPECT_EQ(text(server.at("tlsfp")), keyOf(*daemon).text());
    EXPECT_EQ(text(server.at("trust")), "not paired");
    boost::json::object interface;
    interface["name"] = a().interface;
    interface["mac"] = a().mac;
    interface["wired"] = true;
    EXPECT_EQ(server.at("interfaces"), boost::json::value(boost::json::array{interface}));

    // What it saw is remembered, exactly so.
    server.erase("trust");
    const auto cache = orv::APIJSON::decoder().parse(readFile(cacheFile()));
    ASSERT_TRUE(cache && cache->is_object()) << readFile(cacheFile());
    EXPECT_EQ(cache->get_object().at("servers"), boost::json::value(boost::json::array{server}));

    const OrvaneRun names = orvane({"list", "--remembered", "--names"});
    EXPECT_EQ(names.output, deskName + "\n") << names;

    const OrvaneRun table = orvane({"list"});
    ASSERT_EQ(table.exitCode, 0) << table;
    std::istringstream lines(table.output);
    std::string header;
    std::string row;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_TRUE(header.starts_with("NAME ")) << table;
    for (const std::string& field :
         {deskName, std::string("orvmdns-a.local"), a().address, std::to_string(deskPort),
          std::string("2.0.0"), keyOf(*daemon).shortCode(), std::string("not paired"),
          a().interface + " " + a().mac + " wired"}) {
        EXPECT_NE(row.find(field), std::string::npos) << field << "\n" << table;
    }
}

// Pairing over TLS from the advertisement's key, then every request on the device token over
// TLS: neither the password nor the token ever crosses the veth in clear (tcpdump on B's end).
TEST_F(ClientNetworkTest, PairingGivesATokenAndNoSecretCrossesTheNetworkInClear) {
    writePasswordFile();
    seat.showSession(65534, "nobody", "user");
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    const fs::path capture = temp.path() / "veth.pcap";
    const auto dumping = temp.path() / "tcpdump.out";
    network->spawn(Side::B,
                   {"tcpdump", "-i", network->peer(Side::B).interface, "-U", "-s", "0", "-w",
                    capture.string(), "tcp"},
                   dumping);
    ASSERT_TRUE(
        waitUntil([&] { return readFile(dumping).find("listening on") != std::string::npos; }, 20s))
        << readFile(dumping);

    // The code must be the one the server shows; a wrong one pairs nothing.
    const OrvaneRun wrongCode =
        orvane({"--timeout", "10", "pair", "orv-client-desk", "--code", "0000-0000-0000-0000",
                "--password-file", passwordFile().string()});
    EXPECT_EQ(wrongCode.exitCode, 9) << wrongCode;
    EXPECT_NE(wrongCode.output.find(keyOf(*daemon).shortCode()), std::string::npos) << wrongCode;
    EXPECT_FALSE(fs::exists(pairingsFile()));
    EXPECT_EQ(count(daemon->logMessages(), "Paired device"), 0u);

    const OrvaneRun paired =
        pair("orv-client-desk", *daemon, {"--password-file", passwordFile().string()});
    ASSERT_EQ(paired.exitCode, 0) << paired;
    EXPECT_NE(paired.output.find("orv-client-desk: paired; this device is 'alice@laptop'"),
              std::string::npos)
        << paired;
    EXPECT_TRUE(waitForCount(
        *daemon, "Paired device 'alice@laptop' from [IPv4]" + network->peer(Side::B).address, 1));
    struct stat status {};
    ASSERT_EQ(::stat(pairingsFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(pairingsFile().parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    const std::string token = pairedToken();
    ASSERT_TRUE(token.starts_with("orvt_")) << readFile(pairingsFile());
    const auto tokens = orv::DeviceTokenFile::read(temp.path() / "config" / "device-tokens.json");
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ(tokens->front().hash, orv::deviceTokenHash(token));

    // Driven by its names on the token alone, over TLS.
    const OrvaneRun sleeping = orvane({"sleep", "orvmdns-a", "--delay", "1h"});
    EXPECT_EQ(sleeping.exitCode, 0) << sleeping;
    EXPECT_EQ(sleeping.output, "orvmdns-a: sleep scheduled in 3600 s\n");
    EXPECT_TRUE(waitForCount(*daemon, "Scheduling sleep in 3600s", 1));
    const OrvaneRun info = orvane({"info", deskName});
    EXPECT_EQ(info.exitCode, 0) << info;
    EXPECT_EQ(count(daemon->logMessages(), "Refused"), 0u) << "the token needs no password";

    const auto bytes = readFile(capture);
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.find(password), std::string::npos) << "the password crossed in clear";
    EXPECT_EQ(bytes.find(token), std::string::npos) << "the token crossed in clear";
    EXPECT_EQ(bytes.find("/control/"), std::string::npos) << "a request crossed in clear";
    EXPECT_NE(bytes.find(std::string("\x16\x03\x01", 3)), std::string::npos)
        << "no TLS handshake seen";

    // Revoked on the server: refused from the next request on, and orvane says to pair again.
    ASSERT_TRUE(orv::DeviceTokenFile::modify(temp.path() / "config", [](auto& records) {
        return orv::DeviceTokenRecords::revoke(records, "alice@laptop");
    }));
    const OrvaneRun revoked = orvane({"lock", deskName});
    EXPECT_EQ(revoked.exitCode, 4) << revoked;
    EXPECT_NE(revoked.output.find("no longer takes this device's token"), std::string::npos)
        << revoked;
}

TEST_F(ClientNetworkTest, TwoDaemonsBothAppearAndEachIsDrivenByItsName) {
    auto desk = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*desk, deskName);
    // The second takes the computer's name after its first attempts collide with the first.
    const std::string labName = "Orvane Server (orv-client-lab)";
    auto lab = startDaemon("lab", labPort, "orv-client-lab");
    waitUntilFound(*lab, labName);

    const OrvaneRun list = orvane({"list", "--json", "--timeout", "10"});
    ASSERT_EQ(list.exitCode, 0) << list;
    const auto parsed = orv::APIJSON::decoder().parse(list.output);
    ASSERT_TRUE(parsed && parsed->is_array()) << list;
    std::vector<std::string> found;
    for (const auto& server : parsed->get_array()) {
        found.push_back(text(server.at("name")) + " " +
                        std::to_string(server.at("port").to_number<int>()) + " " +
                        text(server.at("computerName")));
    }
    const std::vector<std::string> expected{"Orvane Server 8291 orv-client-desk",
                                            "Orvane Server (orv-client-lab) 8292 orv-client-lab"};
    EXPECT_EQ(found, expected) << list;

    // --all means paired servers: none yet.
    EXPECT_EQ(orvane({"status", "--all"}).exitCode, 7);
    ASSERT_EQ(pair(deskName, *desk).exitCode, 0);
    ASSERT_EQ(pair(labName, *lab).exitCode, 0);
    const OrvaneRun all = orvane({"status", "--all", "--timeout", "10"});
    EXPECT_EQ(all.exitCode, 0) << all;
    EXPECT_EQ(all.output,
              "Orvane Server: up, version 2.0.0; nobody at the screen\n"
              "Orvane Server (orv-client-lab): up, version 2.0.0; nobody at the screen\n");

    // By instance name and by computer name: each reaches its own daemon only.
    const OrvaneRun byName = orvane({"sleep", labName, "--delay", "60"});
    EXPECT_EQ(byName.exitCode, 0) << byName;
    EXPECT_EQ(byName.output, labName + ": sleep scheduled in 60 s\n");
    const OrvaneRun byComputer = orvane({"shutdown", "orv-client-desk", "--delay", "60"});
    EXPECT_EQ(byComputer.exitCode, 0) << byComputer;
    EXPECT_TRUE(waitForCount(*lab, "Scheduling sleep in 60s", 1));
    EXPECT_TRUE(waitForCount(*desk, "Scheduling shutdown in 60s", 1));
    EXPECT_EQ(count(desk->logMessages(), "Scheduling sleep"), 0u);
    EXPECT_EQ(count(lab->logMessages(), "Scheduling shutdown"), 0u);

    // The host runs both: its name alone is ambiguous, with a port it is not.
    const OrvaneRun ambiguous = orvane({"lock", "orvmdns-a"});
    EXPECT_EQ(ambiguous.exitCode, 1) << ambiguous;
    EXPECT_NE(ambiguous.output.find("matches several servers"), std::string::npos) << ambiguous;
    const OrvaneRun withPort = orvane({"status", "orvmdns-a.local:" + std::to_string(labPort)});
    EXPECT_EQ(withPort.output, "orvmdns-a.local:8292: up, version 2.0.0; nobody at the screen\n")
        << withPort;
}

TEST_F(ClientNetworkTest, EachCommandReachesThePairedDaemon) {
    seat.showSession(65534, "nobody", "user");
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    // Without a password file the server is paired by its key alone.
    const OrvaneRun paired = pair(deskName, *daemon);
    ASSERT_EQ(paired.exitCode, 0) << paired;
    EXPECT_NE(paired.output.find("paired by its key alone"), std::string::npos) << paired;

    const std::string address = a().address;
    const std::string withPort = address + ":" + std::to_string(deskPort);
    struct Case {
        std::vector<std::string> arguments;
        std::string line;             // the result line
        std::vector<std::string> log; // what the daemon logs for it
    };
    const Case cases[] = {
        // The fixture's console user is literally called "nobody".
        {{"status", deskName},
         deskName + ": up, version 2.0.0; nobody at the screen (lock state unknown, idle time "
                    "unknown)",
         {}},
        // The address alone: the port is the paired one.
        {{"lock", address},
         address + ": lock scheduled",
         {"[dry-run] would execute: orv-helper lock"}},
        {{"sleep", withPort, "--delay", "1"},
         withPort + ": sleep scheduled in 1 s",
         {"Scheduling sleep in 1s", "[dry-run] would execute: /usr/bin/systemctl suspend"}},
        {{"shutdown", "orvmdns-a"},
         "orvmdns-a: shutdown scheduled",
         {"Scheduling shutdown immediately", "[dry-run] would execute: /sbin/shutdown -h now"}},
        {{"reboot", "orvmdns-a.local"},
         "orvmdns-a.local: reboot scheduled",
         {"[dry-run] would execute: /sbin/shutdown -r now"}},
        {{"keepawake", withPort, "1h"},
         withPort + ": keep-awake on for 3600 s",
         {"[dry-run] keep-awake enabled"}},
        {{"keepawake", withPort, "forever"},
         withPort + ": keep-awake on without a time limit",
         {"[dry-run] keep-awake enabled"}},
        {{"keepawake", withPort, "off"},
         withPort + ": keep-awake off",
         {"[dry-run] keep-awake disabled"}},
        {{"media", withPort, "volume-up"},
         withPort + ": media key volume-up sent",
         {"[dry-run] would execute: orv-helper mediakey volume-up"}},
        {{"media", deskName, "play"},
         deskName + ": media key play sent",
         {"[dry-run] would execute: orv-helper mediakey play"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto before = daemon->logMessages();
        const OrvaneRun run = orvane(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run;
        EXPECT_EQ(run.output, c.line + "\n") << run;
        for (const auto& line : c.log) {
            EXPECT_TRUE(waitForCount(*daemon, line, count(before, line) + 1))
                << "missing: " << line;
        }
    }
    const OrvaneRun info = orvane({"info", withPort});
    EXPECT_EQ(info.exitCode, 0) << info;
    EXPECT_TRUE(info.output.starts_with(withPort + ": ")) << info;
    EXPECT_NE(info.output.find("; keep-awake off; nobody at the screen (lock state unknown, idle "
                               "time unknown)\n"),
              std::string::npos)
        << info;

    // Actions that wait: listed, then cancelled one by one or all at once.
    EXPECT_EQ(orvane({"pending", withPort}).output, withPort + ": nothing pending\n");
    ASSERT_EQ(orvane({"reboot", withPort, "--delay", "1h"}).exitCode, 0);
    ASSERT_EQ(orvane({"sleep", withPort, "--delay", "2h"}).exitCode, 0);
    const OrvaneRun pending = orvane({"pending", deskName});
    EXPECT_EQ(pending.exitCode, 0) << pending;
    EXPECT_TRUE(pending.output.starts_with(deskName + ": reboot (id ")) << pending;
    EXPECT_NE(pending.output.find("; sleep (id "), std::string::npos) << pending;
    const auto idAt = pending.output.find("reboot (id ") + 11;
    const std::string id = pending.output.substr(idAt, pending.output.find(')', idAt) - idAt);
    const OrvaneRun one = orvane({"cancel", withPort, id});
    EXPECT_EQ(one.exitCode, 0) << one;
    EXPECT_EQ(one.output, withPort + ": cancelled the action with id " + id + "\n");
    EXPECT_TRUE(
        waitForCount(*daemon, "Cancelled reboot (id " + id + ") at the request of [IPv4]", 1));
    const OrvaneRun again = orvane({"cancel", withPort, id});
    EXPECT_EQ(again.exitCode, 1) << again;
    EXPECT_EQ(again.output,
              withPort + ": failed: no pending action has id " + id + " (HTTP 404)\n");
    const OrvaneRun rest = orvane({"cancel", "--all"});
    EXPECT_EQ(rest.exitCode, 0) << rest;
    EXPECT_EQ(rest.output, deskName + ": cancelled 1 pending action\n");
    EXPECT_TRUE(waitForCount(*daemon, "Cancelled sleep (id ", 1));
}

TEST_F(ClientNetworkTest, RefusalsAndSilenceHaveTheirOwnExitStatuses) {
    writePasswordFile();
    seat.showNobody();
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    const std::string server = a().address + ":" + std::to_string(deskPort);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exitCode;
        std::string line;
    };
    const Case cases[] = {
        {"not paired: no password goes, whatever is given",
         {"sleep", server},
         {"ORVANE_PASSWORD=" + password},
         4,
         server + ": failed: Unauthorized (HTTP 401); not paired: pair with it first (orvane "
                  "pair)"},
        {"the public status needs none",
         {"status", server},
         {},
         0,
         server + ": up, version 2.0.0; who is at the screen needs pairing (orvane pair)"},
        {"plain HTTP asked for, without a password",
         {"sleep", server, "--insecure-http"},
         {},
         4,
         server + ": failed: Unauthorized (HTTP 401); the server wants a password: set "
                  "ORVANE_PASSWORD or use --password-file"},
        {"plain HTTP asked for, the right password from a file",
         {"sleep", server, "--delay", "1h", "--insecure-http", "--password-file",
          passwordFile().string()},
         {"ORVANE_PASSWORD=wrong"},
         0,
         server + ": sleep scheduled in 3600 s"},
        {"the wrong password when pairing",
         {"pair", server, "--code", keyOf(*daemon).shortCode()},
         {"ORVANE_PASSWORD=wrong"},
         4,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OrvaneRun run = orvane(c.arguments, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run;
        if (!c.line.empty()) {
            EXPECT_EQ(run.output, c.line + "\n") << run;
        }
    }
    EXPECT_TRUE(waitForCount(*daemon, "Scheduling sleep in 3600s", 1));
    ASSERT_EQ(pair(server, *daemon, {"--password-file", passwordFile().string()}).exitCode, 0);
    const OrvaneRun nobodyThere = orvane({"lock", server});
    EXPECT_EQ(nobodyThere.exitCode, 6) << nobodyThere;
    EXPECT_EQ(nobodyThere.output, server + ": failed: No active user session (HTTP 503)\n");
    // Unpaired for a while (its address is then spoken to over plain HTTP with the password),
    // its pairing put back afterwards.
    const std::string pairing = readFile(pairingsFile());
    ASSERT_EQ(orvane({"unpair", server}).exitCode, 0);

    // Wrong passwords, many at once and then again: the server makes this client wait. Each
    // guess costs the server a key derivation at low priority, which on a loaded machine can
    // outlast orvane's wait for an answer (3); the guess counts all the same.
    std::optional<OrvaneRun> throttled;
    for (int attempt = 0; attempt < 10 && !throttled; ++attempt) {
        const OrvaneRun run =
            orvane({"--insecure-http", "sleep", server, server, server, server, server, server},
                   {"ORVANE_PASSWORD=wrong"});
        ASSERT_TRUE(run.exitCode == 3 || run.exitCode == 4 || run.exitCode == 5) << run;
        if (run.exitCode == 5)
            throttled = run;
    }
    ASSERT_TRUE(throttled.has_value());
    EXPECT_NE(throttled->output.find(": failed: Too Many Requests (HTTP 429); try again in "),
              std::string::npos)
        << *throttled;
    // The paired device is not held up by that: its token is no password.
    std::ofstream(pairingsFile(), std::ios::trunc) << pairing;
    const OrvaneRun stillServed = orvane({"sleep", server, "--delay", "2h"});
    EXPECT_EQ(stillServed.exitCode, 0) << stillServed;

    // Silence: a daemon that has stopped, an address nobody has.
    stop(*daemon);
    const OrvaneRun stopped = orvane({"status", server});
    EXPECT_EQ(stopped.exitCode, 3) << stopped;
    EXPECT_TRUE(stopped.output.starts_with(server + ": no answer from " + server + " ("))
        << stopped;
    const OrvaneRun nobody = orvane({"--insecure-http", "info", "192.0.2.77", "--timeout", "2"});
    EXPECT_EQ(nobody.exitCode, 3) << nobody;
    EXPECT_TRUE(nobody.output.starts_with("192.0.2.77: no answer from 192.0.2.77:5154 ("))
        << nobody;
    EXPECT_LT(nobody.seconds, 60) << "one short wait, not the system's connect timeout";
    report("orvane info to an address nobody has, --timeout 2", nobody.seconds);
    const OrvaneRun unknownAddress = orvane({"info", "192.0.2.77"});
    EXPECT_EQ(unknownAddress.exitCode, 7) << unknownAddress;
    const OrvaneRun unknown = orvane({"status", "no-such-server"});
    EXPECT_EQ(unknown.exitCode, 7) << unknown;
    EXPECT_EQ(unknown.output, "no-such-server: not found (not paired, not seen on the network)\n");
}

// A paired server is tried at the place it last proved its key before anything is browsed: with
// no mDNS responder on orvane's side at all it is driven there at once; a daemon with another
// key at that place gets nothing, and the browse that follows is said to have failed.
TEST_F(ClientNetworkTest, APairedServerIsTriedAtItsLastPlaceBeforeABrowse) {
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(pair(deskName, *daemon).exitCode, 0);
    network->stopAvahi(Side::B);

    const OrvaneRun there = orvane({"sleep", deskName, "--delay", "1h"});
    EXPECT_EQ(there.exitCode, 0) << there;
    EXPECT_EQ(there.output, deskName + ": sleep scheduled in 3600 s\n") << there;
    EXPECT_EQ(there.errors, "") << "a browse was tried";
    EXPECT_TRUE(waitForCount(*daemon, "Scheduling sleep in 3600s", 1));

    stop(*daemon);
    auto other = startDaemon("other", deskPort, "orv-client-desk");
    const OrvaneRun notThere = orvane({"sleep", deskName, "--delay", "1h", "--timeout", "4"});
    EXPECT_EQ(notThere.exitCode, 9) << notThere;
    EXPECT_NE(notThere.output.find("presents another key (code "), std::string::npos) << notThere;
    EXPECT_NE(notThere.errors.find("; using what is paired and remembered"), std::string::npos)
        << notThere;
    EXPECT_LT(notThere.seconds, 60) << "one overall limit";
    EXPECT_EQ(count(other->logMessages(), "Scheduling sleep"), 0u);
}

// The datagrams the UDP listener in A received, sorted.
std::vector<std::string> datagrams(const fs::path& received) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(received));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("datagram "))
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string magicPayload(std::string mac) {
    std::erase(mac, ':');
    std::string payload(12, 'f');
    for (int i = 0; i < 16; ++i)
        payload += mac;
    return payload;
}

TEST_F(ClientNetworkTest, WakeSendsTheMagicPacketOfThePairedServerAndWaitsForItsKey) {
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(pair(deskName, *daemon).exitCode, 0);
    stop(*daemon);
    daemon.reset();
    ASSERT_TRUE(network->waitUntilGoneFromB(deskName, 20s));

    const fs::path received = spawnOnA("udp", {"python3", "-c", udpListener});
    ASSERT_TRUE(waitUntil([&] { return readFile(received).starts_with("ready\n"); }, 20s))
        << readFile(received);

    const OrvaneRun wake = orvane({"wake", deskName});
    EXPECT_EQ(wake.exitCode, 0) << wake;
    const std::string broadcast = "192.0.2.255"; // B's network, a /24
    EXPECT_EQ(wake.output, deskName + ": magic packets for " + a().mac + " sent to " + broadcast +
                               ", " + a().address + "\n");
    // Sent to the broadcast address (so the MAC is all that must be right) and to where the
    // server was last seen.
    std::vector<std::string> expected{"datagram " + broadcast + " " + magicPayload(a().mac),
                                      "datagram " + a().address + " " + magicPayload(a().mac)};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(waitUntil([&] { return datagrams(received).size() >= expected.size(); }, 10s));
    EXPECT_EQ(datagrams(received), expected) << readFile(received);

    // A server that is not paired, and one whose name the user mistyped.
    const OrvaneRun unknown = orvane({"wake", "Orvane Server (attic)"});
    EXPECT_EQ(unknown.exitCode, 7) << unknown;
    EXPECT_NE(unknown.output.find("not paired (wake uses the MAC addresses of paired servers"),
              std::string::npos)
        << unknown;

    // --wait: a daemon with another key at the same place is not the server.
    auto other = startDaemon("other", deskPort, "orv-client-desk");
    const OrvaneRun notIt = orvane({"wake", deskName, "--wait", "--wait-limit", "4"});
    EXPECT_EQ(notIt.exitCode, 3) << notIt;
    EXPECT_NE(notIt.output.find("; no answer within 4 s"), std::string::npos) << notIt;
    EXPECT_EQ(notIt.output.find("up after"), std::string::npos) << notIt;
    stop(*other);
    other.reset();

    // The server itself comes back (its key kept in its state) while orvane waits for it.
    const fs::path waiting = temp.path() / "wait.txt";
    network->spawn(Side::B,
                   {"XDG_CACHE_HOME=" + (temp.path() / "cache").string(),
                    "XDG_CONFIG_HOME=" + (temp.path() / "home").string(), "/bin/sh", "-c",
                    R"("$@"; echo "exit $?")", "sh", ORVANE_PATH, "wake", deskName, "--wait",
                    "--wait-limit", "120"},
                   waiting);
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(waiting).find("waiting up to 120 s") != std::string::npos; }, 20s))
        << readFile(waiting);
    const auto restarted = Clock::now();
    daemon = startDaemon("desk-again", deskPort, "orv-client-desk", "desk");
    ASSERT_TRUE(
        waitUntil([&] { return readFile(waiting).find("exit ") != std::string::npos; }, 60s))
        << readFile(waiting);
    report("daemon start to orvane wake --wait seeing it answer with its key",
           std::chrono::duration<double>(Clock::now() - restarted).count());
    const std::string output = readFile(waiting);
    EXPECT_NE(output.find(deskName + ": magic packets for " + a().mac + " sent to "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("; up after "), std::string::npos) << output;
    EXPECT_NE(output.find("exit 0\n"), std::string::npos) << output;
}

// An attacker on the LAN advertises a service named like the owner's computer, one without TLS
// and one that claims the paired key, each with a listener that records what it gets: neither
// gets a byte of the password or the token, however the owner names the server.
TEST_F(ClientNetworkTest, AnImpostorNamedLikeTheHostGetsNoPasswordOrToken) {
    writePasswordFile();
    seat.showSession(65534, "nobody", "user");
    auto daemon = startDaemon("desk", deskPort, "desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(pair(deskName, *daemon, {"--password-file", passwordFile().string()}).exitCode, 0);
    const std::string token = pairedToken();
    ASSERT_FALSE(token.empty());
    const std::string key = keyOf(*daemon).text();
    const auto plain = startImpostor("desk", 7001, {"hostname=desk", "version=2.0.0"});
    const auto claiming = startImpostor(
        "Orvane Server (desk)", 7002, {"hostname=desk", "version=2.0.0", "tls=1", "tlsfp=" + key});
    const std::vector<std::string> environment{"ORVANE_PASSWORD=" + password};
    ASSERT_EQ(orvane({"list", "--timeout", "10"}).exitCode, 0);

    // The name of the computer: the impostor answers to it as well, so nothing goes.
    const OrvaneRun byName = orvane({"lock", "desk"}, environment);
    EXPECT_EQ(byName.exitCode, 1) << byName;
    EXPECT_NE(byName.output.find("desk: matches several servers: Orvane Server ("),
              std::string::npos)
        << byName;
    EXPECT_NE(byName.output.find("desk (" + a().address + ":7001, no TLS)"), std::string::npos)
        << byName;
    // --all: the paired server only.
    const OrvaneRun all = orvane({"lock", "--all"}, environment);
    EXPECT_EQ(all.exitCode, 0) << all;
    EXPECT_EQ(all.output, deskName + ": lock scheduled\n");
    EXPECT_TRUE(waitForCount(*daemon, "[dry-run] would execute: orv-helper lock", 1));
    // The impostor by its own name, and by its address with a port: not paired, nothing sent.
    const OrvaneRun direct =
        orvane({"sleep", a().address + ":7001", "Orvane Server (desk)"}, environment);
    EXPECT_NE(direct.exitCode, 0) << direct;

    // The server asleep: orvane looks for its key and finds only the claim, which cannot
    // prove it; it sends nothing and says so.
    stop(*daemon);
    const OrvaneRun asleep = orvane({"shutdown", deskName}, environment);
    EXPECT_EQ(asleep.exitCode, 9) << asleep;
    EXPECT_NE(asleep.output.find(":7002 "), std::string::npos) << asleep;
    EXPECT_NE(asleep.output.find("nothing was sent"), std::string::npos) << asleep;
    const OrvaneRun listed = orvane({"list", "--json", "--timeout", "10"});
    EXPECT_NE(listed.output.find(R"("trust":"wrong key")"), std::string::npos) << listed;

    for (const auto& received : {plain, claiming}) {
        SCOPED_TRACE(received.string());
        EXPECT_FALSE(holdsAny(received, {password, token, token.substr(5)})) << readFile(received);
    }
    EXPECT_FALSE(readFile(claiming).empty()) << "the claim was tried (and refused)";
}

// While the paired desk sleeps, an advertisement claims its host name and key, lists the desk's
// MAC as wireless and the attacker's as wired, and a listener answers {"status":true}: the
// paired record and its MAC stay, wake sends for the desk's MAC only, --wait never reports the
// attacker's answer as the desk, and no secret reaches the attacker.
TEST_F(ClientNetworkTest, APoisonedAdvertisementLeavesThePairedRecordAndItsMac) {
    writePasswordFile();
    auto daemon = startDaemon("desk", deskPort, "desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(pair(deskName, *daemon, {"--password-file", passwordFile().string()}).exitCode, 0);
    const std::string token = pairedToken();
    const std::string key = keyOf(*daemon).text();
    const std::string pairing = readFile(pairingsFile());
    stop(*daemon);
    daemon.reset();
    ASSERT_TRUE(network->waitUntilGoneFromB(deskName, 20s));

    const std::string attackerMac = "02:66:66:66:66:66";
    const auto received =
        startImpostor(deskName, deskPort + 10,
                      {"hostname=desk", "version=2.0.0", "tls=1", "tlsfp=" + key, "mac0=" + a().mac,
                       "wired0=0", "nic0=wlan0", "mac1=" + attackerMac, "wired1=1", "nic1=eth0"});
    const fs::path udp = spawnOnA("udp", {"python3", "-c", udpListener});
    ASSERT_TRUE(waitUntil([&] { return readFile(udp).starts_with("ready\n"); }, 20s));

    const OrvaneRun listed = orvane({"list", "--timeout", "10"});
    EXPECT_EQ(listed.exitCode, 0) << listed;
    EXPECT_NE(listed.output.find("wrong key"), std::string::npos) << listed;
    EXPECT_EQ(readFile(pairingsFile()), pairing) << "the paired record changed";

    const OrvaneRun woken = orvane({"wake", deskName, "--wait", "--wait-limit", "5"});
    EXPECT_EQ(woken.exitCode, 3) << woken;
    EXPECT_TRUE(woken.output.starts_with(deskName + ": magic packets for " + a().mac + " sent"))
        << woken;
    EXPECT_NE(woken.output.find("; no answer within 5 s"), std::string::npos) << woken;
    EXPECT_TRUE(waitUntil([&] { return !datagrams(udp).empty(); }, 10s));
    for (const auto& datagram : datagrams(udp))
        EXPECT_NE(datagram.find(magicPayload(a().mac)), std::string::npos) << datagram;
    EXPECT_EQ(readFile(udp).find(magicPayload(attackerMac)), std::string::npos);

    const OrvaneRun shutdown = orvane({"shutdown", deskName}, {"ORVANE_PASSWORD=" + password});
    EXPECT_EQ(shutdown.exitCode, 9) << shutdown;
    EXPECT_EQ(readFile(pairingsFile()), pairing);
    EXPECT_FALSE(holdsAny(received, {password, token, token.substr(5)})) << readFile(received);
}

// 2 000 fake services, one with a raw CSI byte in its TXT: the cache stays at 256 records,
// wake works for the paired desk, and the byte is shown escaped.
TEST_F(ClientNetworkTest, AFloodOfFakeServicesLeavesTheCacheSmallAndWakeWorking) {
    auto daemon = startDaemon("desk", deskPort, "desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(pair(deskName, *daemon).exitCode, 0);
    stop(*daemon);
    daemon.reset();

    const auto published = spawnOnA(
        "fakes", {"/usr/bin/python3", std::string(ORVANE_TEST_SCRIPTS) + "/fake_services.py",
                  "2000", "version=2\x9b[31m", "mac0=02:00:00:00:00:99", "wired0=1"});
    ASSERT_TRUE(waitUntil([&] { return readFile(published).starts_with("published 2000"); }, 120s))
        << readFile(published);
    // As many as the peer's responder knows after a while.
    OrvaneRun listed;
    for (int attempt = 0; attempt < 5; ++attempt) {
        listed = orvane({"list", "--timeout", "30"});
        if (std::count(listed.output.begin(), listed.output.end(), '\n') > 300)
            break;
    }
    EXPECT_EQ(listed.exitCode, 0) << listed.errors;
    EXPECT_EQ(listed.output.find('\x9b'), std::string::npos) << "a raw CSI reached the terminal";
    EXPECT_NE(listed.output.find("2\\x9b[31m"), std::string::npos);
    const OrvaneRun json = orvane({"list", "--remembered", "--json"});
    EXPECT_EQ(json.output.find('\x9b'), std::string::npos);
    const auto cache = orv::APIJSON::decoder().parse(readFile(cacheFile()));
    ASSERT_TRUE(cache && cache->is_object());
    const auto remembered = cache->get_object().at("servers").get_array().size();
    EXPECT_GT(remembered, 100u);
    EXPECT_LE(remembered, 256u);

    const fs::path udp = spawnOnA("udp", {"python3", "-c", udpListener});
    ASSERT_TRUE(waitUntil([&] { return readFile(udp).starts_with("ready\n"); }, 20s));
    const OrvaneRun wake = orvane({"wake", deskName});
    EXPECT_EQ(wake.exitCode, 0) << wake;
    EXPECT_TRUE(waitUntil([&] { return !datagrams(udp).empty(); }, 10s));
    EXPECT_NE(readFile(udp).find(magicPayload(a().mac)), std::string::npos);
}

// A man in the middle at the desk's place, with a certificate for the same names from a CA of
// its own, recording what comes through TLS: refused in the handshake, before any request.
TEST_F(ClientNetworkTest, AManInTheMiddleCertificateIsRefused) {
    writePasswordFile();
    auto daemon = startDaemon("desk", deskPort, "desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(pair(deskName, *daemon, {"--password-file", passwordFile().string()}).exitCode, 0);
    const std::string token = pairedToken();
    stop(*daemon);
    daemon.reset();

    using namespace orv::test;
    CertificateOptions caOptions;
    caOptions.commonName = "desk machine CA";
    caOptions.ca = true;
    caOptions.extendedKeyUsage.clear();
    const auto ca = makeCertificate(caOptions);
    CertificateOptions serverOptions;
    serverOptions.subjectAltNames = {"DNS:desk", "DNS:desk.local", "DNS:orvmdns-a.local",
                                     "IP:" + a().address};
    const auto server = makeServerCertificate(ca, "desk", serverOptions);
    const fs::path chain = temp.path() / "mitm.pem";
    const fs::path key = temp.path() / "mitm.key";
    std::ofstream(chain) << pemOf(server.certificate.get()) << pemOf(ca.certificate.get());
    std::ofstream(key) << pemOf(server.key.get());
    const auto received = startListener(deskPort, std::pair{chain, key});

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"lock", deskName}, {"status", a().address}}) {
        SCOPED_TRACE(arguments.front());
        const OrvaneRun run = orvane(arguments, {"ORVANE_PASSWORD=" + password});
        EXPECT_EQ(run.exitCode, 9) << run;
        EXPECT_NE(run.output.find("presents another key (code "), std::string::npos) << run;
    }
    // Each connection ended in the handshake: not a byte of a request came through TLS.
    const std::string seen = readFile(received);
    std::istringstream lines(seen);
    std::size_t handshakes = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("handshake failed: ")) << line;
        handshakes += line.starts_with("handshake failed: ");
    }
    EXPECT_GE(handshakes, 2u) << seen;
    EXPECT_FALSE(holdsAny(received, {password, token, token.substr(5)})) << seen;
}

} // namespace
