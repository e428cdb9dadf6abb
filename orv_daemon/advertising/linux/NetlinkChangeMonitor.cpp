#include "advertising/MdnsEventLoop.hpp"
#include "advertising/NetworkChangeMonitor.hpp"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orv {

namespace {

class NetlinkChangeMonitor final : public NetworkChangeMonitor {
public:
    NetlinkChangeMonitor(int fd, MdnsEventLoop& loop, std::function<void()> changed)
        : fd(fd), changed(std::move(changed)) {
        watch = loop.watchReadable(fd, [this] { drain(); });
    }

    ~NetlinkChangeMonitor() override {
        watch.reset();
        ::close(fd);
    }

private:
    // The messages themselves do not matter: whoever is told computes what it needs afresh.
    // An overrun (ENOBUFS) means messages were lost, which is a change as well.
    void drain() {
        char buffer[8192];
        bool any = false;
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                any = true;
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            break;
        }
        if (any) {
            changed();
        }
    }

    int fd;
    std::function<void()> changed;
    std::unique_ptr<MdnsEventLoop::Watch> watch;
};

} // namespace

std::unique_ptr<NetworkChangeMonitor> makeNetlinkChangeMonitor(MdnsEventLoop& loop,
                                                               std::function<void()> changed) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NetlinkChangeMonitor>(fd, loop, std::move(changed));
}

} // namespace orv
