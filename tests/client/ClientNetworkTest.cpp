// The built orvane against built daemons, across a veth pair between two network namespaces
// that each test makes (MdnsTestNetwork): the daemons run in namespace A, dry-run, advertising
// through A's avahi-daemon; orvane runs in namespace B, as a user's shell on another computer
// would, browsing through B's avahi-daemon. Nothing reaches the machine's own network.
#include "DaemonHarness.hpp"
#include "FileContents.hpp"
#include "MdnsTestNetwork.hpp"
#include "SessionFixtures.hpp"
#include "WaitUntil.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef ORVANE_PATH
#error "ORVANE_PATH must name the built orvane"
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
    }

    const MdnsTestNetwork::Peer& a() const { return network->peer(Side::A); }

    // A dry-run daemon in namespace A, advertising as the computer `hostName`, with somebody
    // (or nobody) at the screen as `seat` shows.
    std::unique_ptr<DaemonProcess> startDaemon(const std::string& name, std::uint16_t port,
                                               const std::string& hostName) {
        const fs::path base = temp.path() / name;
        fs::create_directories(base);
        DaemonOptions options;
        options.environment = {
            {"ORV_PORT", std::to_string(port)},
            {"ORV_DRY_RUN", "1"},
            {"ORV_MDNS_DISABLED", "0"},
            {"ORV_CONFIG_DIR", (temp.path() / "config").string()},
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

    // orvane in namespace B with its own cache directory; `environment` as NAME=VALUE.
    OrvaneRun orvane(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}) {
        const fs::path errors = temp.path() / "orvane-stderr.txt";
        std::vector<std::string> command{"XDG_CACHE_HOME=" + (temp.path() / "cache").string()};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(),
                       {"/bin/sh", "-c", R"(exec "$@" 2>"$0")", errors.string(), ORVANE_PATH});
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto started = Clock::now();
        const auto result = network->run(Side::B, command);
        OrvaneRun run{result.exitCode, result.output, readFile(errors),
                      std::chrono::duration<double>(Clock::now() - started).count()};
        return run;
    }

    fs::path cacheFile() const { return temp.path() / "cache" / "orvane" / "servers.json"; }

    void writePasswordFile() {
        fs::create_directories(temp.path() / "config");
        auto config = orv::ApiAuthConfigWriter::makeConfig(true, password);
        ASSERT_TRUE(config.has_value());
        ASSERT_TRUE(
            orv::ApiAuthConfigWriter::write(*config, temp.path() / "config" / "api-auth.json"));
    }

    TemporaryDirectory temp;
    FakeSeat seat{temp.path() / "logind"};
    std::unique_ptr<MdnsTestNetwork> network;
};

TEST_F(ClientNetworkTest, ListFindsTheServerWithItsPortVersionAndMac) {
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);

    const OrvaneRun json = orvane({"list", "--json", "--timeout", "10"});
    ASSERT_EQ(json.exitCode, 0) << json;
    report("orvane list --json, the server already known to the peer's responder", json.seconds);
    const auto parsed = orv::APIJSON::decoder().parse(json.output);
    ASSERT_TRUE(parsed && parsed->is_array()) << json;
    ASSERT_EQ(parsed->get_array().size(), 1u) << json;
    const auto& server = parsed->get_array()[0].get_object();
    EXPECT_EQ(text(server.at("name")), deskName);
    EXPECT_EQ(text(server.at("host")), "orvmdns-a.local");
    EXPECT_EQ(text(server.at("address")), a().address);
    EXPECT_EQ(server.at("port").to_number<int>(), deskPort);
    EXPECT_EQ(text(server.at("version")), "2.0.0");
    EXPECT_EQ(text(server.at("computerName")), "orv-client-desk");
    boost::json::object interface;
    interface["name"] = a().interface;
    interface["mac"] = a().mac;
    interface["wired"] = true;
    EXPECT_EQ(server.at("interfaces"), boost::json::value(boost::json::array{interface}));

    // What it saw is remembered, exactly so.
    const auto cache = orv::APIJSON::decoder().parse(readFile(cacheFile()));
    ASSERT_TRUE(cache && cache->is_object()) << readFile(cacheFile());
    EXPECT_EQ(cache->get_object().at("servers"), *parsed);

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
          std::string("2.0.0"), a().interface + " " + a().mac + " wired"}) {
        EXPECT_NE(row.find(field), std::string::npos) << field << "\n" << table;
    }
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

TEST_F(ClientNetworkTest, EachCommandReachesTheDaemon) {
    seat.showSession(65534, "nobody", "user");
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(orvane({"list"}).exitCode, 0);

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
        // The address alone: the port is the remembered one.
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
    const std::string server = a().address + ":" + std::to_string(deskPort);
    const fs::path passwordFile = temp.path() / "password.txt";
    std::ofstream(passwordFile) << password << "\n";

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exitCode;
        std::string line;
    };
    const Case cases[] = {
        {"no password",
         {"sleep", server},
         {},
         4,
         server + ": failed: Unauthorized (HTTP 401); the server wants a password: set "
                  "ORVANE_PASSWORD or use --password-file"},
        {"the public status needs none",
         {"status", server},
         {},
         0,
         server + ": up, version 2.0.0; who is at the screen needs the password"},
        {"the right password from a file",
         {"sleep", server, "--delay", "1h", "--password-file", passwordFile.string()},
         {"ORVANE_PASSWORD=wrong"},
         0,
         server + ": sleep scheduled in 3600 s"},
        {"the right password, nobody at the screen",
         {"lock", server},
         {"ORVANE_PASSWORD=" + password},
         6,
         server + ": failed: No active user session (HTTP 503)"},
        {"a wrong password",
         {"sleep", server},
         {"ORVANE_PASSWORD=wrong"},
         4,
         server + ": failed: Unauthorized (HTTP 401)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OrvaneRun run = orvane(c.arguments, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run;
        EXPECT_EQ(run.output, c.line + "\n") << run;
    }
    EXPECT_TRUE(waitForCount(*daemon, "Scheduling sleep in 3600s", 1));

    // Wrong passwords, many at once and then again: the server makes this client wait. Each
    // guess costs the server a key derivation at low priority, which on a loaded machine can
    // outlast orvane's wait for an answer (3); the guess counts all the same.
    std::optional<OrvaneRun> throttled;
    for (int attempt = 0; attempt < 10 && !throttled; ++attempt) {
        const OrvaneRun run = orvane({"sleep", server, server, server, server, server, server},
                                     {"ORVANE_PASSWORD=wrong"});
        ASSERT_TRUE(run.exitCode == 3 || run.exitCode == 4 || run.exitCode == 5) << run;
        if (run.exitCode == 5)
            throttled = run;
    }
    ASSERT_TRUE(throttled.has_value());
    EXPECT_TRUE(throttled->output.starts_with(
        server + ": failed: Too Many Requests (HTTP 429); try again in "))
        << *throttled;

    // Silence: a daemon that has stopped, an address nobody has.
    stop(*daemon);
    const OrvaneRun stopped = orvane({"status", server});
    EXPECT_EQ(stopped.exitCode, 3) << stopped;
    EXPECT_EQ(stopped.output, server + ": no answer from " + server + " (connection refused)\n");
    const OrvaneRun nobody = orvane({"info", "192.0.2.77", "--timeout", "2"});
    EXPECT_EQ(nobody.exitCode, 3) << nobody;
    EXPECT_TRUE(nobody.output.starts_with("192.0.2.77: no answer from 192.0.2.77:5154 ("))
        << nobody;
    EXPECT_LT(nobody.seconds, 60) << "one short wait, not the system's connect timeout";
    report("orvane info to an address nobody has, --timeout 2", nobody.seconds);
    const OrvaneRun unknown = orvane({"status", "no-such-server"});
    EXPECT_EQ(unknown.exitCode, 7) << unknown;
    EXPECT_EQ(
        unknown.output,
        "no-such-server: not found (not seen on the network, not remembered, and no such host)\n");
}

// A UDP listener on port 9 in namespace A that writes one line per datagram: the address it
// was sent to and its bytes in hex.
// (IP_PKTINFO is 8 on Linux; Python does not name it.)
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

TEST_F(ClientNetworkTest, WakeSendsTheMagicPacketFromWhatWasRemembered) {
    auto daemon = startDaemon("desk", deskPort, "orv-client-desk");
    waitUntilFound(*daemon, deskName);
    ASSERT_EQ(orvane({"list"}).exitCode, 0);
    stop(*daemon);
    daemon.reset();
    ASSERT_TRUE(network->waitUntilGoneFromB(deskName, 20s));

    const fs::path received = temp.path() / "udp.txt";
    network->spawn(Side::A, {"python3", "-c", udpListener}, received);
    ASSERT_TRUE(waitUntil([&] { return readFile(received).starts_with("ready\n"); }, 20s))
        << readFile(received);

    const OrvaneRun wake = orvane({"wake", deskName});
    EXPECT_EQ(wake.exitCode, 0) << wake;
    const std::string broadcast = "192.0.2.255"; // B's network, a /24
    EXPECT_EQ(wake.output, deskName + ": magic packets for " + a().mac + " sent to " + broadcast +
                               ", " + a().address + "\n");

    std::string payload(12, 'f');
    std::string mac = a().mac;
    std::erase(mac, ':');
    for (int i = 0; i < 16; ++i)
        payload += mac;
    // Sent to the broadcast address (so the MAC is all that must be right) and to where the
    // server was last seen.
    std::vector<std::string> expected{"datagram " + broadcast + " " + payload,
                                      "datagram " + a().address + " " + payload};
    std::sort(expected.begin(), expected.end());
    const auto datagrams = [&] {
        std::vector<std::string> lines;
        std::istringstream in(readFile(received));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("datagram "))
                lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_TRUE(waitUntil([&] { return datagrams().size() >= expected.size(); }, 10s));
    EXPECT_EQ(datagrams(), expected) << readFile(received);

    // A server nobody remembers, and one whose name the user mistyped.
    const OrvaneRun unknown = orvane({"wake", "Orvane Server (attic)"});
    EXPECT_EQ(unknown.exitCode, 7) << unknown;
    EXPECT_EQ(unknown.output,
              "Orvane Server (attic): not remembered (run 'orvane list' once while it is awake)\n");

    // --wait: the server comes back while orvane waits for it.
    const fs::path waiting = temp.path() / "wait.txt";
    network->spawn(Side::B,
                   {"XDG_CACHE_HOME=" + (temp.path() / "cache").string(), "/bin/sh", "-c",
                    R"("$@"; echo "exit $?")", "sh", ORVANE_PATH, "wake", deskName, "--wait",
                    "--wait-limit", "120"},
                   waiting);
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(waiting).find("waiting up to 120 s") != std::string::npos; }, 20s))
        << readFile(waiting);
    const auto restarted = Clock::now();
    daemon = startDaemon("desk-again", deskPort, "orv-client-desk");
    ASSERT_TRUE(
        waitUntil([&] { return readFile(waiting).find("exit ") != std::string::npos; }, 60s))
        << readFile(waiting);
    report("daemon start to orvane wake --wait seeing it answer",
           std::chrono::duration<double>(Clock::now() - restarted).count());
    const std::string output = readFile(waiting);
    EXPECT_NE(output.find(deskName + ": magic packets for " + a().mac + " sent to "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("; up after "), std::string::npos) << output;
    EXPECT_NE(output.find("exit 0\n"), std::string::npos) << output;
}

} // namespace
