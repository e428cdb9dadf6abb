#include "http/ClientGroup.hpp"

#include <algorithm>

namespace orv::http {

ClientGroup ClientGroup::of(const boost::asio::ip::address& address) {
    ClientGroup group;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), group.bytes_.begin());
        return group;
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return of(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, group.bytes_.begin());
    group.v6_ = true;
    return group;
}

std::string ClientGroup::toString() const {
    if (!v6_) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy(bytes_.begin(), bytes_.begin() + 4, bytes.begin());
        return boost::asio::ip::address_v4(bytes).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(bytes_.begin(), bytes_.begin() + 8, bytes.begin());
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace orv::http
