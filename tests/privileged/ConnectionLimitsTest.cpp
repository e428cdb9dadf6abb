// Clients that connect and then stall, or that connect too often, must not keep the helper
// from answering somebody else, and stopping the helper ends every connection.
#include "PrivilegedTestSupport.hpp"

#include <grp.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnectionLimitsTest : public PrivilegedHelperTest {
protected:
    // One client program that opens `count` connections, sends `text` on each and then neither
    // ends the line nor hangs up, for at most holdSeconds; as the admin group's user 65534 when
    // `asAdministrator`, else as root. Its output goes to the scratch file `name`.
    std::unique_ptr<BackgroundProcess> stall(const std::string& text, int count,
                                             bool asAdministrator, const std::string& name) {
        std::vector<std::string> command;
        if (asAdministrator) {
            command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                       "--groups=" + std::to_string(adminGroup()->gr_gid), "--"};
        }
        for (const std::string& part :
             {std::string("/usr/bin/orvane-settings"), std::string(socketPath),
              std::string("--hold"), std::to_string(holdSeconds), text, std::to_string(count)}) {
            command.push_back(part);
        }
        return std::make_unique<BackgroundProcess>(ns->insideCommand(command),
                                                   ns->scratch() / name);
    }

    // Waits until the client writing to the scratch file `name` has opened all its connections.
    bool waitForConnected(const std::string& name, int count) const {
        const std::string line = "connected " + std::to_string(count) + "\n";
        const auto deadline = Clock::now() + 60s;
        while (!fileContent(ns->scratch() / name).starts_with(line)) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // How many connections the helper holds open (its sockets besides the listening one).
    std::size_t helperConnections() const {
        std::size_t sockets = 0;
        const fs::path descriptors = fs::path("/proc") / std::to_string(ns->helper()->pid()) / "fd";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(descriptors, error)) {
            std::error_code unreadable;
            if (fs::read_symlink(entry.path(), unreadable).string().starts_with("socket:")) {
                ++sockets;
            }
        }
        return sockets == 0 ? 0 : sockets - 1;
    }

    // Waits until the helper holds exactly `count` connections.
    bool waitForConnections(std::size_t count, std::chrono::seconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (helperConnections() != count) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static bool waitForExit(BackgroundProcess& process, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!process.exitStatus() && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return process.exitStatus().has_value();
    }

    static const group* adminGroup() { return ::getgrnam(ORV_ADMIN_GROUP); }

    static constexpr int holdSeconds = 90;
};

TEST_F(ConnectionLimitsTest, HalfLinesOfOthersDoNotHoldUpARequestAndAreClosedByTheDeadline) {
    if (adminGroup() == nullptr) {
        GTEST_SKIP() << "no group " << ORV_ADMIN_GROUP << " for a second administrator";
    }
    useBareClient();
    const std::string halfLine = R"({"operation":"installService","appBundlePath":"/usr/li)";

    // 40 connections of another administrator, each stopping half-way through its line, and
    // three of root's own: four of the other user's are let in, the rest of them are closed at
    // once; root's three are below the limit.
    auto others = stall(halfLine, 40, true, "others");
    auto own = stall(halfLine, 3, false, "own");
    ASSERT_TRUE(waitForConnected("others", 40)) << fileContent(ns->scratch() / "others");
    ASSERT_TRUE(waitForConnected("own", 3)) << fileContent(ns->scratch() / "own");
    const auto heldSince = Clock::now();
    ASSERT_TRUE(waitForConnections(7, 30s)) << helperConnections() << " connections";

    // Root's fourth connection is answered while all seven stalled ones are still open: no
    // lock and no slot is taken by a line that has not arrived.
    EXPECT_EQ(converse(uninstallRequest), std::vector{okReply()});
    EXPECT_EQ(helperConnections(), 7u) << "a stalled connection was let go first";
    EXPECT_EQ(
        ns->systemctlCalls(),
        std::vector<std::string>{
            "show --property=LoadState --property=ActiveState io.orvane.orvane-server.service"})
        << "nothing was done for the stalled lines";

    // The helper closes each of them when its line has not come whole within 10 seconds.
    ASSERT_TRUE(waitForExit(*others, 60s));
    ASSERT_TRUE(waitForExit(*own, 60s));
    // Within the deadline of their start (10 s, taken before they were all let in), with
    // room for a busy machine.
    EXPECT_LT(Clock::now() - heldSince, 30s);
    EXPECT_EQ(others->exitStatus(), 0) << "closed by the helper, not by the client";
    EXPECT_EQ(own->exitStatus(), 0) << "closed by the helper, not by the client";
    EXPECT_EQ(fileContent(ns->scratch() / "others"), "connected 40\n")
        << "no reply to a line that never came whole";
    EXPECT_EQ(fileContent(ns->scratch() / "own"), "connected 3\n");
    EXPECT_EQ(helperConnections(), 0u);
    EXPECT_FALSE(ns->helper()->exitStatus().has_value());
}

// A client that keeps sending, a byte a second, but never ends its line: the deadline is the
// line's, counted from the start, not renewed by every byte that comes.
TEST_F(ConnectionLimitsTest, ALineTrickledAByteASecondIsClosedTenSecondsAfterItsStart) {
    useBareClient();
    // 60 bytes: a minute of trickling, far beyond the deadline, and no line feed.
    const std::string text = R"({"operation":"uninstallService","note":")" + std::string(20, 'x');
    ASSERT_EQ(text.size(), 60u);
    BackgroundProcess trickling(
        ns->insideCommand(
            {"/usr/bin/orvane-settings", std::string(socketPath), "--trickle", "90", text}),
        ns->scratch() / "trickle");
    ASSERT_TRUE(waitForExit(trickling, 120s));
    const std::string output = fileContent(ns->scratch() / "trickle");
    ASSERT_EQ(trickling.exitStatus(), 0) << "still open after 90 s: " << output;
    long long closedAfter = -1;
    ASSERT_EQ(std::sscanf(output.c_str(), "closed after %lld ms", &closedAfter), 1) << output;
    EXPECT_GE(closedAfter, 9'500) << "closed before its deadline";
    EXPECT_LE(closedAfter, 25'000) << "the deadline moved with the bytes that came";
    EXPECT_EQ(ns->systemctlCalls(), std::vector<std::string>{}) << "nothing was done for it";
    EXPECT_EQ(helperConnections(), 0u);
}

TEST_F(ConnectionLimitsTest, StoppingClosesTheOpenConnectionsAndEnds) {
    useBareClient();
    auto stalled = stall("{\"operation\":", 3, false, "stalled");
    ASSERT_TRUE(waitForConnected("stalled", 3));
    ASSERT_TRUE(waitForConnections(3, 30s)) << helperConnections() << " connections";
    ::kill(ns->helper()->pid(), SIGTERM);
    ASSERT_TRUE(waitForExit(*ns->helper(), 60s));
    EXPECT_EQ(ns->helper()->exitStatus(), 0);
    ASSERT_TRUE(waitForExit(*stalled, 30s));
    EXPECT_EQ(stalled->exitStatus(), 0) << "all three were closed";
}

} // namespace
} // namespace orv::test
