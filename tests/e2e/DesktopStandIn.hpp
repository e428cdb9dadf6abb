// A stand-in of a logged-in user's desktop for one daemon, built in a directory whose "run"
// is mounted over the daemon's /run (DaemonOptions::runDirectory):
//
//   run/systemd/{seats,sessions,users}   seat0 with the test user's active session
//   run/dbus/system_bus_socket           a private system bus with the fake logind, which
//                                        grants inhibitors as polkit does to a process
//                                        outside any session
//   run/user/UID/bus                     the user's session bus, with the fake screen saver
//                                        and, on request, fake MPRIS players
//   run/user/UID/pipewire-0              on request: the user's own PipeWire and WirePlumber
//                                        with a null sink as the default output
//
// The daemon then starts the real orv-helper (and the media adapter) as the user through
// setpriv, with /run/user/UID as the user's runtime directory, exactly as on a desktop. The
// fakes are the helper tests' own (tests/helper). Everything is stopped by the PID this
// object started it with.
#pragma once

#include "SessionFixtures.hpp"

#include "FakeSessionPeers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::e2e {

struct SinkState {
    double volume = -1;
    bool muted = false;
};

class DesktopStandIn {
public:
    // Why this cannot be set up here; empty when it can.
    static std::string unavailableReason();

    explicit DesktopStandIn(const TestUser& user);
    ~DesktopStandIn();

    DesktopStandIn(const DesktopStandIn&) = delete;
    DesktopStandIn& operator=(const DesktopStandIn&) = delete;

    // Empty when the buses and the fake peers are up; otherwise what went wrong.
    const std::string& setupError() const { return setupError_; }

    // Readable by the test user all the way down.
    std::filesystem::path base() const { return dir_.path(); }
    std::filesystem::path runDirectory() const { return base() / "run"; }
    FakeSeat& seat() { return seat_; }
    helper::test::FakePeer& logind() { return *logind_; }
    helper::test::FakePeer& screenSaver() { return *screenSaver_; }
    // The user's session bus, as the test reaches it (the daemon sees it in /run/user/UID).
    std::string sessionBusAddress() const { return sessionBus_->address(); }
    // The system bus with the fake logind, as the test reaches it (the daemon sees it in
    // /run/dbus).
    std::string systemBusAddress() const { return systemBus_->address(); }

    // Turns a switch of the fake peers on or off (see fake_logind.py, fake_screensaver.py).
    void setSwitch(const std::string& name, bool on) const;

    // Starts a fake MPRIS player on the user's session bus and waits until it is there; its
    // call log (one method per line after "READY"), or empty when it did not come up.
    std::string startPlayer(const std::string& name, const std::string& status);
    void stopPlayers();

    // Starts the user's PipeWire with a null sink as the default output; empty on success,
    // otherwise why not (a missing package is reported as such).
    std::string startMixer();
    SinkState sink() const;
    bool setVolume(double volume) const;
    bool setMuted(bool muted) const;

private:
    // Runs a program as the user with the session's environment; its output and status.
    CommandResult runAsUser(const std::vector<std::string>& words) const;
    std::vector<std::string> sessionEnvironment() const;

    const TestUser& user_;
    orv::test::TemporaryDirectory dir_;
    std::filesystem::path runtime_; // run/user/UID
    FakeSeat seat_;
    std::string setupError_;
    std::optional<helper::test::PrivateBus> systemBus_;
    std::optional<helper::test::PrivateBus> sessionBus_;
    std::optional<helper::test::FakePeer> logind_;
    std::optional<helper::test::FakePeer> screenSaver_;
    std::vector<std::unique_ptr<helper::test::ChildProcess>> mixer_;
    std::vector<std::unique_ptr<helper::test::ChildProcess>> players_;
};

// Makes `path` readable (and, for directories and programs, usable) by every user.
inline void openUp(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

#ifdef ORV_HELPER_BINARY
// A test user logged in at a stand-in desktop, and the built orv-helper copied where that user
// may run it (`helper`). Skips where users, buses or namespaces cannot be made.
class UserDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = DesktopStandIn::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        user.emplace();
        ASSERT_TRUE(user->exists()) << "could not create the test user";
        desktop.emplace(*user);
        ASSERT_EQ(desktop->setupError(), "");
        const std::filesystem::path bin = desktop->base() / "bin";
        std::filesystem::create_directories(bin);
        openUp(bin);
        helper = bin / "orv-helper";
        std::filesystem::copy_file(ORV_HELPER_BINARY, helper);
        openUp(helper);
    }

    // Whether SetUp skipped or failed, so that a derived SetUp stops too.
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    std::optional<TestUser> user;
    std::optional<DesktopStandIn> desktop;
    std::filesystem::path helper;
};
#endif

} // namespace orv::e2e
