// The names a certificate of this machine may carry.
//
// The machine CA permits (name constraints) only this machine's host names and the address
// ranges of private networks, loopback and link-local addresses, so that a CA installed on a
// phone can vouch for nothing else; the server certificate it signs names the host names and
// the machine's current addresses in those ranges (a public address is left out).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orv::tls {

struct CertificateNames {
    // Lower case, in the order they were found.
    std::vector<std::string> dnsNames;
    std::vector<boost::asio::ip::address> addresses;

    // Sorted and without duplicates: two certificates name the same when these are equal.
    CertificateNames normalised() const;
    // "desk, desk.local, localhost, 127.0.0.1, 192.168.1.20": for log lines.
    std::string describe() const;

    bool operator==(const CertificateNames&) const = default;
};

// A range of addresses: its first address and the length of its prefix.
struct AddressRange {
    boost::asio::ip::address base;
    unsigned prefixLength = 0;

    bool contains(const boost::asio::ip::address& address) const;
    // The network mask as an address ("255.255.0.0", "fe00::").
    boost::asio::ip::address mask() const;
};

// 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16, ::1/128, fc00::/7, fe80::/10.
const std::vector<AddressRange>& permittedAddressRanges();
bool isPermittedAddress(const boost::asio::ip::address& address);

// Whether `name` can stand in a certificate as a DNS name: labels of 1 to 63 letters, digits
// and hyphens (not at either end of a label), 253 characters at most, no trailing dot.
bool isCertificateDnsName(std::string_view name);

// The host names of a machine called `hostName` (as gethostname() gives it): the name itself,
// its first label, that label + ".local", and "localhost"; lower case, without duplicates,
// leaving out any that is not a usable DNS name.
std::vector<std::string> machineHostNames(std::string_view hostName);

// gethostname(), or "" when it fails.
std::string currentHostName();
// Every address of the machine's interfaces that are up, loopback included, in the order the
// system lists them.
std::vector<boost::asio::ip::address> currentInterfaceAddresses();

} // namespace orv::tls
