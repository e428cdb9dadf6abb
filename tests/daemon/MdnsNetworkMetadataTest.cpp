// The advertised TXT record from fixed system facts, and the Linux sources read from fixture
// files: machine-info, the route table and a small sysfs tree.
#include "advertising/MdnsNetworkMetadata.hpp"
#include "advertising/linux/LinuxNetworkSources.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <net/if.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using orv::MdnsNetworkMetadata::InterfaceAddress;
using orv::MdnsNetworkMetadata::LinuxNetworkSources;
using orv::MdnsNetworkMetadata::SystemInterface;
using orv::MdnsNetworkMetadata::TxtRecord;
namespace metadata = orv::MdnsNetworkMetadata;

constexpr unsigned up = IFF_UP | IFF_RUNNING;

struct FakeSources final : metadata::Sources {
    std::optional<std::string> configured;
    std::optional<std::string> host = "studio";
    std::optional<std::vector<InterfaceAddress>> addresses;
    std::optional<std::string> primary;
    std::optional<std::vector<SystemInterface>> interfaces;

    std::optional<std::string> configuredComputerName() override { return configured; }
    std::optional<std::string> hostName() override { return host; }
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override { return addresses; }
    std::optional<std::string> primaryInterfaceName() override { return primary; }
    std::optional<std::vector<SystemInterface>> systemInterfaces() override { return interfaces; }
};

InterfaceAddress ipv4(std::string name, unsigned flags = up) {
    return {std::move(name), flags, AF_INET};
}

SystemInterface ethernet(std::string name, std::string mac) {
    return {std::move(name), std::move(mac), true};
}

SystemInterface wifi(std::string name, std::string mac) {
    return {std::move(name), std::move(mac), false};
}

// "version" and "hostname" followed by the given interfaces as (nic, mac, wired).
TxtRecord record(std::vector<std::tuple<std::string, std::string, std::string>> entries) {
    TxtRecord txt{{"version", "2.0.0"}, {"hostname", "studio"}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto index = std::to_string(i);
        txt["nic" + index] = std::get<0>(entries[i]);
        txt["mac" + index] = std::get<1>(entries[i]);
        txt["wired" + index] = std::get<2>(entries[i]);
    }
    return txt;
}

const std::string mac0 = "aa:bb:cc:00:00:00";
const std::string mac1 = "aa:bb:cc:00:00:01";
const std::string mac2 = "aa:bb:cc:00:00:02";

TEST(MdnsNetworkMetadataTest, TxtRecordFollowsTheActiveInterfacesAndThePrimaryOne) {
    struct Case {
        const char* name;
        std::optional<std::vector<InterfaceAddress>> addresses;
        std::optional<std::string> primary;
        std::optional<std::vector<SystemInterface>> interfaces;
        TxtRecord expected;
    };
    const std::vector<SystemInterface> threeEthernet{ethernet("en0", mac0), ethernet("en1", mac1),
                                                     ethernet("en2", mac2)};
    const Case cases[] = {
        {"only loopback is up", std::vector{ipv4("lo", up | IFF_LOOPBACK)}, std::nullopt,
         std::vector{ethernet("lo", "00:00:00:00:00:00")}, record({})},
        {"IPv6 only, down, and loopback with IPv4 are not active",
         std::vector<InterfaceAddress>{
             {"en0", up, AF_INET6}, ipv4("en1", IFF_RUNNING), ipv4("en2", up | IFF_LOOPBACK)},
         std::nullopt, threeEthernet, record({})},
        {"an interface with several addresses is listed once",
         std::vector<InterfaceAddress>{
             ipv4("en1"), ipv4("en1"), {"en1", up, AF_INET6}, {"en1", up, 0}},
         std::nullopt, threeEthernet, record({{"en1", mac1, "1"}})},
        {"zero, empty and blank hardware addresses are skipped and indexes stay contiguous",
         std::vector{ipv4("en0"), ipv4("en1"), ipv4("en2"), ipv4("en3")}, std::nullopt,
         std::vector{ethernet("en0", "00:00:00:00:00:00"), ethernet("en1", ""),
                     ethernet("en2", " \n"), ethernet("en3", mac2)},
         record({{"en3", mac2, "1"}})},
        {"an upper case address with blanks is trimmed and lowered", std::vector{ipv4("en0")},
         std::nullopt, std::vector{ethernet("en0", " AA:BB:CC:0D:0E:0F\n")},
         record({{"en0", "aa:bb:cc:0d:0e:0f", "1"}})},
        {"an active interface missing from the system list, or without address, is skipped",
         std::vector{ipv4("en0"), ipv4("en1"), ipv4("en5")}, std::nullopt,
         std::vector<SystemInterface>{
             {"en0", std::nullopt, true}, {std::nullopt, mac2, true}, ethernet("en1", mac1)},
         record({{"en1", mac1, "1"}})},
        {"the primary interface comes first", std::vector{ipv4("en0"), ipv4("en1")}, "en1",
         std::vector{ethernet("en0", mac0), wifi("en1", mac1)},
         record({{"en1", mac1, "0"}, {"en0", mac0, "1"}})},
        {"without a primary interface names sort by their bytes",
         std::vector{ipv4("en2"), ipv4("en10"), ipv4("en0")}, std::nullopt,
         std::vector{ethernet("en2", mac2), ethernet("en10", mac1), ethernet("en0", mac0)},
         record({{"en0", mac0, "1"}, {"en10", mac1, "1"}, {"en2", mac2, "1"}})},
        {"a primary tunnel without hardware address leaves the order alone",
         std::vector{ipv4("utun0"), ipv4("en1"), ipv4("en0")}, "utun0",
         std::vector{ethernet("en1", mac1), ethernet("en0", mac0),
                     SystemInterface{"utun0", "", false}},
         record({{"en0", mac0, "1"}, {"en1", mac1, "1"}})},
        {"a name that is not UTF-8 is not advertised", std::vector{ipv4("en\xff"), ipv4("en0")},
         std::nullopt, std::vector{ethernet("en\xff", mac1), ethernet("en0", mac0)},
         record({{"en0", mac0, "1"}})},
        {"the address list cannot be read", std::nullopt, "en0", std::vector{ethernet("en0", mac0)},
         record({})},
        {"the interface list cannot be read", std::vector{ipv4("en0")}, "en0", std::nullopt,
         record({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSources sources;
        sources.addresses = c.addresses;
        sources.primary = c.primary;
        sources.interfaces = c.interfaces;
        EXPECT_EQ(metadata::txtRecord(sources), c.expected);
    }
}

// Many interfaces (a host with bridges, VLANs and docks) must not push the record past what
// one packet carries: the entries that fit stay as they are, in order, and the TLS keys stay.
TEST(MdnsNetworkMetadataTest, TxtRecordStaysUnder400BytesWithManyInterfaces) {
    const TxtRecord tlsKeys{{"tls", "1"}, {"tlsfp", std::string(43, 'A')}};
    for (const bool withTls : {false, true}) {
        SCOPED_TRACE(withTls ? "with the TLS keys" : "without them");
        FakeSources sources;
        sources.addresses.emplace();
        sources.interfaces.emplace();
        for (int i = 0; i < 30; ++i) {
            const std::string name = "enp" + std::to_string(i) + "s0";
            char mac[18];
            std::snprintf(mac, sizeof mac, "aa:bb:cc:dd:ee:%02x", i);
            sources.addresses->push_back(ipv4(name));
            sources.interfaces->push_back(ethernet(name, mac));
        }
        sources.primary = "enp7s0";
        const auto txt = metadata::txtRecord(sources, withTls ? tlsKeys : TxtRecord{});
        EXPECT_LT(metadata::encodedSize(txt), metadata::maxTxtRecordBytes);

        // Entries 0..n-1 are exactly the first n of the whole list, the primary first.
        const auto all = metadata::interfaceEntries(sources);
        std::size_t listed = 0;
        while (txt.contains("nic" + std::to_string(listed)))
            ++listed;
        ASSERT_GE(listed, 3u);
        ASSERT_LT(listed, all.size());
        EXPECT_EQ(txt.at("nic0"), "enp7s0");
        for (std::size_t i = 0; i < listed; ++i) {
            const auto index = std::to_string(i);
            EXPECT_EQ(txt.at("nic" + index), all[i].bsdName);
            EXPECT_EQ(txt.at("mac" + index), all[i].mac);
            EXPECT_EQ(txt.at("wired" + index), "1");
        }
        // One more entry would not have fitted.
        const auto next = std::to_string(listed);
        const TxtRecord entry{{"mac" + next, all[listed].mac},
                              {"wired" + next, "1"},
                              {"nic" + next, all[listed].bsdName}};
        EXPECT_GE(metadata::encodedSize(txt) + metadata::encodedSize(entry),
                  metadata::maxTxtRecordBytes);
        EXPECT_EQ(txt.at("version"), "2.0.0");
        EXPECT_EQ(txt.contains("tlsfp"), withTls);
        if (withTls) {
            EXPECT_EQ(txt.at("tls"), "1");
        }
    }
    // A few interfaces are all listed, with the TLS keys beside them.
    FakeSources few;
    few.addresses = std::vector{ipv4("en0"), ipv4("en1")};
    few.interfaces = std::vector{ethernet("en0", mac0), wifi("en1", mac1)};
    auto expected = record({{"en0", mac0, "1"}, {"en1", mac1, "0"}});
    expected.insert(tlsKeys.begin(), tlsKeys.end());
    EXPECT_EQ(metadata::txtRecord(few, tlsKeys), expected);
}

TEST(MdnsNetworkMetadataTest, ComputerNamePrefersTheConfiguredNameAsWritten) {
    struct Case {
        std::optional<std::string> configured;
        std::optional<std::string> host;
        std::string expected;
    };
    const Case cases[] = {
        {"  Studio  ", "box", "  Studio  "}, {"", " box\n", "box"},
        {std::nullopt, "box", "box"},        {std::nullopt, " \t\n", "Mac"},
        {std::nullopt, std::nullopt, "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(none)") + " / " + c.host.value_or("(none)"));
        FakeSources sources;
        sources.configured = c.configured;
        sources.host = c.host;
        EXPECT_EQ(metadata::computerName(sources), c.expected);
        EXPECT_EQ(metadata::txtRecord(sources).at("hostname"), c.expected);
    }
}

TEST(LinuxNetworkSourcesTest, PrettyHostnameIsReadLikeAnEnvironmentFile) {
    struct Case {
        std::string file;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Lennart's Laptop\"\nCHASSIS=laptop\n", "Lennart's Laptop"},
        {"PRETTY_HOSTNAME='  Studio  '\n", "  Studio  "},
        {"PRETTY_HOSTNAME=Studio   \n", "Studio"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ \\$HOME\"", "say \"hi\" \\ $HOME"},
        {"PRETTY_HOSTNAME=My\\ Box", "My Box"},
        {"# PRETTY_HOSTNAME=commented\n; PRETTY_HOSTNAME=also\n  PRETTY_HOSTNAME = \"Kept\"\n",
         "Kept"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"PRETTY_HOSTNAME=\n", ""},
        {"CHASSIS=desktop\nICON_NAME=computer\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(LinuxNetworkSources::prettyHostname(c.file), c.expected);
    }
}

TEST(LinuxNetworkSourcesTest, PrimaryInterfaceIsTheLowestMetricDefaultRoute) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"two default routes",
         header + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                  "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"equal metrics keep the first",
         header + "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "eth1"},
        {"only network routes",
         header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"a default route that is not up",
         header + "eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"no routes", header, std::nullopt},
        {"garbage", "not a route table\n\n\t\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinuxNetworkSources::defaultRouteInterface(c.table), c.expected);
    }
}

TEST(LinuxNetworkSourcesTest, InterfacesComeFromSysfsWithoutVirtualDevicesUnlessPrimary) {
    orv::test::TemporaryDirectory root;
    const auto sysfs = root / "sys";
    fs::create_directories(sysfs / "class" / "net");
    struct Device {
        std::string name;
        std::string parent; // below sysfs/devices
        int index;
        int type;
        std::optional<std::string> address;
        std::string wirelessEntry; // "wireless", "phy80211" or none
    };
    const Device devices[] = {
        {"wlan0", "pci0000:00/0000:00:14.3/net", 3, 1, "0A:0B:0C:0D:0E:0F\n", "phy80211"},
        {"eth0", "pci0000:00/0000:00:1f.6/net", 2, 1, "00:11:22:33:44:55\n", ""},
        {"wlan1", "pci0000:00/0000:00:14.4/net", 4, 1, "0a:0b:0c:0d:0e:10\n", "wireless"},
        {"ib0", "pci0000:00/0000:00:02.0/net", 5, 32, "80:00:00:48:fe:80\n", ""},
        {"nomac0", "pci0000:00/0000:00:03.0/net", 6, 1, std::nullopt, ""},
        {"lo", "virtual/net", 1, 772, "00:00:00:00:00:00\n", ""},
        {"docker0", "virtual/net", 7, 1, "02:42:ac:11:00:01\n", ""},
        {"veth0", "virtual/net", 8, 1, "02:00:00:00:00:08\n", ""},
    };
    for (const auto& device : devices) {
        const auto directory = sysfs / "devices" / device.parent / device.name;
        fs::create_directories(directory);
        orv::test::writeFile(directory / "ifindex", std::to_string(device.index) + "\n");
        orv::test::writeFile(directory / "type", std::to_string(device.type) + "\n");
        if (device.address) {
            orv::test::writeFile(directory / "address", *device.address);
        }
        if (!device.wirelessEntry.empty()) {
            fs::create_directories(directory / device.wirelessEntry);
        }
        fs::create_directory_symlink(fs::path("../../devices") / device.parent / device.name,
                                     sysfs / "class" / "net" / device.name);
    }
    const auto routes = root / "route";
    orv::test::writeFile(routes, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                 "veth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\n");

    LinuxNetworkSources sources(
        {.machineInfoFile = root / "machine-info", .routeTable = routes, .sysfsRoot = sysfs});
    const auto interfaces = sources.systemInterfaces();
    ASSERT_TRUE(interfaces.has_value());
    struct Seen {
        std::string name;
        std::optional<std::string> address;
        bool ethernet;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& interface : *interfaces) {
        seen.push_back(
            {interface.bsdName.value_or("?"), interface.hardwareAddress, interface.ethernet});
    }
    const std::vector<Seen> expected{
        {"eth0", "00:11:22:33:44:55\n", true},   {"wlan0", "0A:0B:0C:0D:0E:0F\n", false},
        {"wlan1", "0a:0b:0c:0d:0e:10\n", false}, {"ib0", "80:00:00:48:fe:80\n", false},
        {"nomac0", std::nullopt, true},          {"veth0", "02:00:00:00:00:08\n", true},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sources.primaryInterfaceName(), "veth0");
    // No machine-info file: no configured name.
    EXPECT_EQ(sources.configuredComputerName(), std::nullopt);

    LinuxNetworkSources missing({.sysfsRoot = root / "nothing"});
    EXPECT_FALSE(missing.systemInterfaces().has_value());
}

} // namespace
