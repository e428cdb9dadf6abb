// The unit in which the server (and the password guard) counts what a client does: one IPv4
// address, or one IPv6 /64 network, the block a single host or LAN segment is given (so a host
// that picks a new IPv6 address for each connection still counts as one). An IPv4 address
// mapped into IPv6 counts as that IPv4 address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace orv::http {

class ClientGroup {
public:
    ClientGroup() = default;
    static ClientGroup of(const boost::asio::ip::address& address);

    bool operator==(const ClientGroup&) const = default;

    // "192.0.2.7" or "2001:db8:1:2::/64".
    std::string toString() const;

    std::size_t hash() const {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, bytes_.data(), 8);
        std::memcpy(&b, bytes_.data() + 8, 8);
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull) ^ (v6_ ? 1 : 0));
    }

private:
    std::array<unsigned char, 16> bytes_{}; // IPv4: the first 4; IPv6: the first 8
    bool v6_ = false;
};

struct ClientGroupHash {
    std::size_t operator()(const ClientGroup& group) const { return group.hash(); }
};

} // namespace orv::http
