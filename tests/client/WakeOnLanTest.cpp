// Wake-on-LAN: MAC addresses, the magic packet, where it goes, what a server's record gives to
// wake it, and the packets as they leave a real socket (on loopback).
#include "WakeOnLan.hpp"
#include "ServerArgument.hpp"
#include "Targets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace orv::client;

std::uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

TEST(WakeOnLanTest, MacAddressesInTheirUsualSpellings) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"02:6f:72:76:00:0a", "02:6f:72:76:00:0a"},
        {"02:6F:72:76:00:0A", "02:6f:72:76:00:0a"},
        {"02-6f-72-76-00-0a", "02:6f:72:76:00:0a"},
        {"00:00:00:00:00:00", std::nullopt}, // no interface has it; nothing to wake
        {"02:6f:72:76:00", std::nullopt},
        {"02:6f:72:76:00:0a:", std::nullopt},
        {"02:6f-72:76:00:0a", std::nullopt},
        {"02:6f:72:76:00:0g", std::nullopt},
        {"026f:72:76:00:0a:", std::nullopt},
        {" 02:6f:72:76:00:0a", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto mac = parseMacAddress(text);
        ASSERT_EQ(mac.has_value(), expected.has_value());
        if (mac) {
            EXPECT_EQ(formatMacAddress(*mac), *expected);
        }
    }
}

TEST(WakeOnLanTest, TheMagicPacketIsSixTimesFFThenSixteenTimesTheMac) {
    const MacAddress mac{0x02, 0x6f, 0x72, 0x76, 0x00, 0x0a};
    const MagicPacket packet = magicPacket(mac);
    ASSERT_EQ(packet.size(), 102u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(packet[i], 0xFF) << i;
    for (std::size_t copy = 0; copy < 16; ++copy) {
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(packet[6 + copy * 6 + i], mac[i]) << "copy " << copy << " byte " << i;
    }
}

TEST(WakeOnLanTest, BroadcastAddressesOfTheLocalNetworks) {
    struct Case {
        const char* name;
        std::vector<LocalIPv4> addresses;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no broadcast address given: every host bit set",
         {{ip("192.168.1.20"), ip("255.255.255.0"), 0}},
         {"192.168.1.255"}},
        {"the one the system gives",
         {{ip("192.168.1.20"), ip("255.255.255.0"), ip("192.168.1.127")}},
         {"192.168.1.127"}},
        {"configured without one, the system gives the address itself",
         {{ip("192.168.1.20"), ip("255.255.255.0"), ip("192.168.1.20")}},
         {"192.168.1.255"}},
        {"one outside the network is not taken",
         {{ip("192.168.1.20"), ip("255.255.255.0"), ip("10.0.0.255")}},
         {"192.168.1.255"}},
        {"a /8", {{ip("10.1.2.3"), ip("255.0.0.0"), 0}}, {"10.255.255.255"}},
        {"/31 and /32 have none",
         {{ip("10.0.0.1"), ip("255.255.255.254"), 0}, {ip("10.0.0.9"), ip("255.255.255.255"), 0}},
         {}},
        {"two addresses of one network, another network",
         {{ip("192.168.1.20"), ip("255.255.255.0"), 0},
          {ip("192.168.1.21"), ip("255.255.255.0"), 0},
          {ip("172.16.5.1"), ip("255.255.0.0"), 0}},
         {"192.168.1.255", "172.16.255.255"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broadcastAddresses(c.addresses), c.expected);
    }
}

PairedServer paired(std::string name, std::vector<NetworkInterface> interfaces) {
    PairedServer p;
    p.record.name = std::move(name);
    p.record.host = p.record.name + ".local";
    p.record.address = "192.0.2.1";
    p.record.port = 8191;
    p.record.interfaces = std::move(interfaces);
    p.record.tlsfp = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    return p;
}

TEST(WakeOnLanTest, WhatAPairedServerGivesToWakeIt) {
    struct Case {
        PairedServer server;
        bool wireless;
        std::vector<std::string> macs;
        std::optional<ExitCode> problem;
    };
    const Case cases[] = {
        {paired("desk",
                {{"enp3s0", "02:00:00:00:00:01", true}, {"wlp2s0", "02:00:00:00:00:02", false}}),
         false,
         {"02:00:00:00:00:01"},
         std::nullopt},
        {paired("desk",
                {{"enp3s0", "02:00:00:00:00:01", true}, {"wlp2s0", "02:00:00:00:00:02", false}}),
         true,
         {"02:00:00:00:00:01", "02:00:00:00:00:02"},
         std::nullopt},
        {paired("laptop", {{"wlp2s0", "02:00:00:00:00:03", false}}), false, {}, ExitCode::failure},
        {paired("laptop", {{"wlp2s0", "02:00:00:00:00:03", false}}),
         true,
         {"02:00:00:00:00:03"},
         std::nullopt},
        {paired("bare", {}), true, {}, ExitCode::failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.record.name + (c.wireless ? " --wireless" : ""));
        const auto plan = planWake("label", c.server, c.wireless);
        EXPECT_EQ(plan.label, "label");
        ASSERT_EQ(plan.problem.has_value(), c.problem.has_value());
        if (c.problem) {
            EXPECT_EQ(plan.problem->code, *c.problem);
            continue;
        }
        std::vector<std::string> macs;
        for (const auto& mac : plan.macs)
            macs.push_back(formatMacAddress(mac));
        EXPECT_EQ(macs, c.macs);
        EXPECT_EQ(plan.lastAddresses, std::vector<std::string>{"192.0.2.1"});
        // Whether it is up is asked of it over TLS, with its key.
        EXPECT_EQ(plan.api, (Endpoint{"192.0.2.1", 8191}));
        EXPECT_EQ(plan.pin, c.server.pin());
    }
    const auto wifiOnly = planWake("laptop", cases[2].server, false);
    EXPECT_NE(wifiOnly.problem->text.find("--wireless"), std::string::npos)
        << wifiOnly.problem->text;
}

// A UDP socket on 127.0.0.1 at a port of the system's choosing.
class UdpListener {
public:
    UdpListener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    // The datagrams that arrive until none came for a while.
    std::vector<std::vector<std::uint8_t>> received() {
        std::vector<std::vector<std::uint8_t>> datagrams;
        pollfd ready{fd_, POLLIN, 0};
        while (::poll(&ready, 1, 500) > 0) {
            std::vector<std::uint8_t> buffer(2048);
            const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (size < 0)
                break;
            buffer.resize(static_cast<std::size_t>(size));
            datagrams.push_back(std::move(buffer));
        }
        return datagrams;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(WakeOnLanTest, OnePacketPerMacAndDestinationLeavesTheSocket) {
    UdpListener listener;
    const MacAddress first{0x02, 0, 0, 0, 0, 1};
    const MacAddress second{0x02, 0, 0, 0, 0, 2};
    const auto report =
        sendMagicPackets({first, second}, {"127.0.0.1", "not-an-address"}, listener.port());
    EXPECT_EQ(report.packetsSent, 2);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems.front(), "not-an-address: not an IPv4 address");

    const auto datagrams = listener.received();
    ASSERT_EQ(datagrams.size(), 2u);
    const auto expectedFirst = magicPacket(first);
    const auto expectedSecond = magicPacket(second);
    EXPECT_EQ(datagrams[0], std::vector<std::uint8_t>(expectedFirst.begin(), expectedFirst.end()));
    EXPECT_EQ(datagrams[1],
              std::vector<std::uint8_t>(expectedSecond.begin(), expectedSecond.end()));
}

} // namespace
