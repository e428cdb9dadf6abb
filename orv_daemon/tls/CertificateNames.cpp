#include "tls/CertificateNames.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace orv::tls {

namespace {

namespace ip = boost::asio::ip;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

// The address as bytes in network order (4 or 16 of them).
std::vector<unsigned char> bytesOf(const ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

AddressRange range(const char* base, unsigned prefixLength) {
    return {ip::make_address(base), prefixLength};
}

} // namespace

CertificateNames CertificateNames::normalised() const {
    CertificateNames result = *this;
    std::sort(result.dnsNames.begin(), result.dnsNames.end());
    result.dnsNames.erase(std::unique(result.dnsNames.begin(), result.dnsNames.end()),
                          result.dnsNames.end());
    std::sort(result.addresses.begin(), result.addresses.end());
    result.addresses.erase(std::unique(result.addresses.begin(), result.addresses.end()),
                           result.addresses.end());
    return result;
}

std::string CertificateNames::describe() const {
    std::string text;
    for (const auto& name : dnsNames)
        text += (text.empty() ? "" : ", ") + name;
    for (const auto& address : addresses)
        text += (text.empty() ? "" : ", ") + address.to_string();
    return text.empty() ? "no names" : text;
}

bool AddressRange::contains(const ip::address& address) const {
    if (address.is_v4() != base.is_v4())
        return false;
    const auto a = bytesOf(address);
    const auto b = bytesOf(base);
    unsigned bits = prefixLength;
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8U);
        const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((a[i] & mask) != (b[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

ip::address AddressRange::mask() const {
    auto bytes = bytesOf(base);
    unsigned bits = prefixLength;
    for (auto& byte : bytes) {
        const unsigned take = std::min(bits, 8U);
        byte = take == 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - take));
        bits -= take;
    }
    if (base.is_v4()) {
        ip::address_v4::bytes_type v4{};
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        return ip::address_v4(v4);
    }
    ip::address_v6::bytes_type v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return ip::address_v6(v6);
}

const std::vector<AddressRange>& permittedAddressRanges() {
    static const std::vector<AddressRange> ranges{
        range("10.0.0.0", 8),  range("172.16.0.0", 12),  range("192.168.0.0", 16),
        range("127.0.0.0", 8), range("169.254.0.0", 16), range("::1", 128),
        range("fc00::", 7),    range("fe80::", 10),
    };
    return ranges;
}

bool isPermittedAddress(const ip::address& address) {
    const auto& ranges = permittedAddressRanges();
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const AddressRange& r) { return r.contains(address); });
}

bool isCertificateDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('.', start), name.size());
        const auto label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        start = end + 1;
    }
    return true;
}

std::vector<std::string> machineHostNames(std::string_view hostName) {
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (isCertificateDnsName(name) &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    const std::string host = lowered(hostName);
    if (!host.empty()) {
        add(host);
        const std::string label = host.substr(0, host.find('.'));
        add(label);
        if (!label.empty())
            add(label + ".local");
    }
    add("localhost");
    return names;
}

std::string currentHostName() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
        return {};
    return std::string(buffer.data());
}

std::vector<ip::address> currentInterfaceAddresses() {
    std::vector<ip::address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            addresses.emplace_back(ip::address_v4(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            addresses.emplace_back(ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace orv::tls
