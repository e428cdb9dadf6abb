#include "platform/AddressMonitor.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv::platform {

namespace {

// Owned jointly by the monitor and its pending wait, which may complete after the monitor is
// gone; `stopped` then keeps the report from being delivered.
struct NetlinkState : std::enable_shared_from_this<NetlinkState> {
    NetlinkState(boost::asio::any_io_executor executor, int fd, std::function<void()> changed)
        : descriptor(executor, fd), changed(std::move(changed)) {}

    void wait() {
        descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  if (ec || self->stopped)
                                      return;
                                  if (self->drain())
                                      self->changed();
                                  if (!self->stopped)
                                      self->wait();
                              });
    }

    // The messages themselves do not matter; an overrun (ENOBUFS) lost some, which is a change
    // as well.
    bool drain() {
        char buffer[8192];
        bool any = false;
        for (;;) {
            const ssize_t count =
                ::recv(descriptor.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0 || (count < 0 && errno == ENOBUFS)) {
                any = true;
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            return any;
        }
    }

    boost::asio::posix::stream_descriptor descriptor;
    std::function<void()> changed;
    bool stopped = false;
};

class NetlinkAddressMonitor final : public AddressMonitor {
public:
    explicit NetlinkAddressMonitor(std::shared_ptr<NetlinkState> state) : state(std::move(state)) {
        this->state->wait();
    }
    ~NetlinkAddressMonitor() override {
        state->stopped = true;
        boost::system::error_code ignored;
        state->descriptor.close(ignored);
    }

private:
    std::shared_ptr<NetlinkState> state;
};

} // namespace

std::unique_ptr<AddressMonitor> makeAddressMonitor(boost::asio::any_io_executor executor,
                                                   std::function<void()> changed) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NetlinkAddressMonitor>(
        std::make_shared<NetlinkState>(std::move(executor), fd, std::move(changed)));
}

} // namespace orv::platform
