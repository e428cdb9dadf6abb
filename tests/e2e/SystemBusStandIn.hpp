// A system bus of the test's own with the helper tests' fake logind on it (tests/helper), for a
// daemon that asks logind about inhibitors: mounted over the daemon's /run/dbus, it is the bus
// the daemon finds. The test reaches the same bus at `address()` (systemd-inhibit, busctl).
#pragma once

#include "FakeSessionPeers.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace orv::e2e {

class SystemBusStandIn {
public:
    // Why this cannot be set up here; empty when it can.
    static std::string unavailableReason() { return helper::test::busTestsUnavailableReason(); }

    SystemBusStandIn() {
        std::filesystem::create_directories(directory());
        bus_.emplace(dir_, "system", (directory() / "system_bus_socket").string());
        if (!bus_->ready()) {
            error_ = "a private dbus-daemon did not start";
            return;
        }
        logind_.emplace(dir_, "fake_logind.py", bus_->address(), "logind");
        if (!logind_->ready()) {
            error_ =
                "the fake logind did not start: " + helper::test::readFile(dir_.file("logind.err"));
        }
    }

    // Empty when the bus and the fake logind are up; otherwise what went wrong.
    const std::string& setupError() const { return error_; }
    std::string address() const { return bus_->address(); }
    helper::test::FakePeer& logind() { return *logind_; }
    // From now on the fake logind grants block locks on shutdown and sleep too, as logind grants
    // them to root (a package manager that upgrades the system).
    void grantBlocks() const { helper::test::writeFile(dir_.file("grant-block"), ""); }
    // For DaemonOptions::bindMounts.
    std::pair<std::filesystem::path, std::filesystem::path> mount() const {
        return {directory(), "/run/dbus"};
    }

private:
    std::filesystem::path directory() const { return std::filesystem::path(dir_.path()) / "dbus"; }

    orv::test::TemporaryDirectory dir_;
    std::string error_;
    std::optional<helper::test::PrivateBus> bus_;
    std::optional<helper::test::FakePeer> logind_;
};

} // namespace orv::e2e
