// A test user logged in at a stand-in desktop whose session bus has a real notification server
// (dunst), and the built daemon to start there: the set-up of the end-to-end tests of notices
// and of who is at the screen.
#pragma once

#include "DaemonHarness.hpp"
#include "DesktopStandIn.hpp"
#include "NotificationServer.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orv::e2e {

#ifdef ORV_HELPER_BINARY
class NoticeDesktopTest : public UserDesktopTest {
protected:
    // Skips where no notification server can run.
    void SetUp() override {
        UserDesktopTest::SetUp();
        if (setUpStopped())
            return;
        using helper::test::NotificationServer;
        if (const auto reason = NotificationServer::unavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        server.emplace(serverFiles, desktop->sessionBusAddress());
        ASSERT_EQ(server->error(), "");
    }

    // The daemon stops first, before what the derived tests made for it goes (their members
    // go before these).
    void TearDown() override { daemon.reset(); }

    // A daemon of this desktop: its own configuration directory, `port`, the helper the test
    // user may run, the desktop's run directory. Tests add to it.
    DaemonOptions daemonOptions(std::uint16_t port) const {
        DaemonOptions options;
        options.environment = {{"ORV_CONFIG_DIR", (desktop->base() / "config").string()},
                               {"ORV_PORT", std::to_string(port)},
                               {"ORV_HELPER_PATH", helper.string()}};
        options.runDirectory = desktop->runDirectory();
        return options;
    }

    // Starts the daemon and waits until its log says `ready`.
    void startDaemon(const DaemonOptions& options, const std::string& ready,
                     std::chrono::milliseconds timeout) {
        daemon.emplace(desktop->base() / "daemon", options);
        ASSERT_TRUE(daemon->waitForLogMessage(ready, timeout)) << daemon->standardError();
    }

    orv::test::TemporaryDirectory serverFiles;
    std::optional<helper::test::NotificationServer> server;
    std::optional<DaemonProcess> daemon;
};
#endif

} // namespace orv::e2e
