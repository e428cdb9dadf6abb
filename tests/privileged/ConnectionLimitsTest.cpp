// Clients that connect and then stall, or that connect too often, must not keep the helper
// from answering somebody else, and stopping the helper ends every connection.
#include "PrivilegedTestSupport.hpp"

#include <grp.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnectionLimitsTest : public PrivilegedHelperTest {
protected:
    // A client that sends `text` and then neither ends its line nor hangs up, for at most
    // holdSeconds; as the admin group's user 65534 when `asAdministrator`, else as root.
    std::unique_ptr<BackgroundProcess> stall(const std::string& text, bool asAdministrator,
                                             int index) {
        std::vector<std::string> command;
        if (asAdministrator) {
            command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                       "--groups=" + std::to_string(adminGroup()->gr_gid), "--"};
        }
        for (const std::string& part :
             {std::string("/usr/bin/orvane-settings"), std::string(socketPath),
              std::string("--hold"), std::to_string(holdSeconds), text}) {
            command.push_back(part);
        }
        return std::make_unique<BackgroundProcess>(
            ns->insideCommand(command), ns->scratch() / ("stalled-" + std::to_string(index)));
    }

    static const group* adminGroup() { return ::getgrnam(ORV_ADMIN_GROUP); }

    // Waits until `count` of the clients have ended; how many have.
    static std::size_t waitForEnded(std::vector<std::unique_ptr<BackgroundProcess>>& clients,
                                    std::size_t count, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t ended = 0;
            for (auto& client : clients) {
                ended += client->exitStatus().has_value() ? 1 : 0;
            }
            if (ended >= count || Clock::now() >= deadline) {
                return ended;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    static constexpr int holdSeconds = 90;
};

TEST_F(ConnectionLimitsTest, HalfLinesOfOthersDoNotHoldUpARequestAndAreClosedByTheDeadline) {
    if (adminGroup() == nullptr) {
        GTEST_SKIP() << "no group " << ORV_ADMIN_GROUP << " for a second administrator";
    }
    useBareClient();
    const std::string halfLine = R"({"operation":"installService","appBundlePath":"/usr/li)";

    // 40 connections of another administrator, each stopping half-way through its line: four
    // are let in, the other 36 are closed at once.
    std::vector<std::unique_ptr<BackgroundProcess>> others;
    for (int i = 0; i < 40; ++i) {
        others.push_back(stall(halfLine, true, i));
    }
    ASSERT_EQ(waitForEnded(others, 36, 60s), 36u) << "the fifth and later connections of one "
                                                     "user are closed at once";
    const auto held = Clock::now();
    // Three of root's own connections stall as well: below the limit, they are let in.
    std::vector<std::unique_ptr<BackgroundProcess>> own;
    for (int i = 0; i < 3; ++i) {
        own.push_back(stall(halfLine, false, 100 + i));
    }
    std::this_thread::sleep_for(500ms);

    // Root's fourth connection is answered while all seven stalled ones are still open: no
    // lock and no slot is taken by a line that has not arrived.
    EXPECT_EQ(converse(uninstallRequest), std::vector{okReply()});
    EXPECT_EQ(waitForEnded(others, 37, 0s), 36u) << "a stalled connection was let go first";
    EXPECT_EQ(waitForEnded(own, 1, 0s), 0u) << "a stalled connection was let go first";
    EXPECT_EQ(
        ns->systemctlCalls(),
        std::vector<std::string>{
            "show --property=LoadState --property=ActiveState io.orvane.orvane-server.service"})
        << "nothing was done for the stalled lines";

    // The helper closes each of them when its line has not come whole within 10 seconds.
    EXPECT_EQ(waitForEnded(others, 40, 60s), 40u);
    EXPECT_EQ(waitForEnded(own, 3, 60s), 3u);
    const auto closed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held);
    std::cout << "[ measured ] stalled connections closed " << closed.count()
              << " ms after they were let in\n";
    for (auto* clients : {&others, &own}) {
        for (std::size_t i = 0; i < clients->size(); ++i) {
            EXPECT_EQ((*clients)[i]->exitStatus(), 0) << "closed by the helper, not by the client";
        }
    }
    for (int i : {0, 20, 39, 100}) {
        EXPECT_EQ(fileContent(ns->scratch() / ("stalled-" + std::to_string(i))), "")
            << "no reply to a line that never came whole";
    }
    EXPECT_FALSE(ns->helper()->exitStatus().has_value());
}

TEST_F(ConnectionLimitsTest, StoppingClosesTheOpenConnectionsAndEnds) {
    useBareClient();
    std::vector<std::unique_ptr<BackgroundProcess>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(stall("{\"operation\":", false, i));
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(waitForEnded(stalled, 1, 0s), 0u);
    ::kill(ns->helper()->pid(), SIGTERM);
    const auto deadline = Clock::now() + 60s;
    while (!ns->helper()->exitStatus() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ns->helper()->exitStatus(), 0);
    EXPECT_EQ(waitForEnded(stalled, 3, 30s), 3u);
    for (auto& client : stalled) {
        EXPECT_EQ(client->exitStatus(), 0) << "closed by the helper";
    }
}

} // namespace
} // namespace orv::test
