// The key/value map published as the TXT record of the daemon's DNS-SD service: the version,
// the computer name and, for every active interface, its MAC address, whether it is wired and
// its interface name, so that a client can wake the machine over the network.
//
// Nothing is cached: every call asks the system afresh. No function fails; each falls back as
// described on it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv::MdnsNetworkMetadata {

using TxtRecord = std::map<std::string, std::string>;

// One advertised interface.
struct InterfaceEntry {
    std::string bsdName;
    // Colon-separated hexadecimal octets, trimmed and in lower case.
    std::string mac;
    bool wired = false;

    bool operator==(const InterfaceEntry&) const = default;
};

// One element of the interface address list: the interface's name, its flags (IFF_*) and the
// family of the address (0 when the element carries no address).
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;
    int family = 0;
};

// One network interface as the system lists it, each part possibly unknown.
struct SystemInterface {
    std::optional<std::string> bsdName;
    // As the system reports it (untrimmed).
    std::optional<std::string> hardwareAddress;
    // The interface's type is Ethernet (a wireless adapter is not).
    bool ethernet = false;
};

// Where the facts come from. Each query answers afresh; an empty answer means the source could
// not be read, and the functions below fall back.
class Sources {
public:
    virtual ~Sources() = default;

    // The user-visible computer name the machine is configured with.
    virtual std::optional<std::string> configuredComputerName() = 0;
    // The host name, as the system reports it.
    virtual std::optional<std::string> hostName() = 0;
    // Every interface address with its interface's name and flags.
    virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() = 0;
    // The interface that carries the default IPv4 route.
    virtual std::optional<std::string> primaryInterfaceName() = 0;
    // The machine's network interfaces, in a stable order.
    virtual std::optional<std::vector<SystemInterface>> systemInterfaces() = 0;
};

// The sources of the operating system this build targets.
std::unique_ptr<Sources> makeSystemSources();

// A TXT record stays under this many bytes (RFC 6763 section 6.2: it then fits one packet with
// the rest of an answer): interfaces that would make it longer are left out.
inline constexpr std::size_t maxTxtRecordBytes = 400;
// The size of the record on the wire: a length byte and "key=value" for each entry.
std::size_t encodedSize(const TxtRecord& record);

// "version", "hostname", and "mac{i}", "wired{i}", "nic{i}" for the entry at index i, for as
// many entries, in their order, as keep the record under maxTxtRecordBytes.
TxtRecord txtRecord();
// The same with `extraKeys` ("tls", "tlsfp") added after "version" and "hostname", before any
// interface.
TxtRecord txtRecord(const TxtRecord& extraKeys);
// The configured computer name exactly as written when there is one, else the host name
// trimmed, else "Mac". Never empty.
std::string computerName();
// Names of the interfaces that are up, not loopback, and have an IPv4 address; names that are
// not valid UTF-8 are left out.
std::set<std::string> activeIPv4InterfaceNames();
std::optional<std::string> primaryInterfaceName();
// The active interfaces with a usable hardware address, the primary one first, the others by
// name.
std::vector<InterfaceEntry> interfaceEntries();

// The same, from the given sources.
TxtRecord txtRecord(Sources& sources, const TxtRecord& extraKeys = {});
std::string computerName(Sources& sources);
std::set<std::string> activeIPv4InterfaceNames(Sources& sources);
std::optional<std::string> primaryInterfaceName(Sources& sources);
std::vector<InterfaceEntry> interfaceEntries(Sources& sources);

} // namespace orv::MdnsNetworkMetadata
