// Inhibitors as logind reports them: which ones block a power action, and the query over
// sd-bus against the helper tests' fake logind on a private bus, with a real holder
// (systemd-inhibit) taking and releasing a block on shutdown, a logind that is slow or absent,
// and the services loop running other work while the answer is outstanding.
#include "AwaitSupport.hpp"

#include "platform/InhibitorQuery.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/LogindInhibitorQuery.hpp"

#include "FakeSessionPeers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using orv::platform::Inhibitor;
using orv::platform::InhibitorQuery;
using orv::platform::LogindInhibitorQuery;
namespace helper = orv::helper::test;

TEST(Inhibitor, OnlyABlockOnTheLockItselfBlocks) {
    struct Case {
        std::string what;
        std::string mode;
        std::string lock;
        bool blocks;
    };
    const Case cases[] = {
        {"shutdown", "block", "shutdown", true},
        {"sleep:shutdown", "block", "shutdown", true},
        {"shutdown:sleep", "block", "sleep", true},
        {"idle:sleep:shutdown", "block", "sleep", true},
        {"shutdown", "delay", "shutdown", false}, // unattended-upgrades' kind: only a delay
        {"idle", "block", "shutdown", false},     // keep-awake's kind
        {"handle-power-key", "block", "shutdown", false},
        {"shutdownx", "block", "shutdown", false},
        {"", "block", "shutdown", false},
        {"shutdown", "BLOCK", "shutdown", false},
    };
    for (const auto& c : cases) {
        const Inhibitor inhibitor{.what = c.what, .who = "w", .why = "y", .mode = c.mode};
        EXPECT_EQ(inhibitor.blocks(c.lock), c.blocks) << c.what << " " << c.mode << " " << c.lock;
    }
}

class LogindInhibitorQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = helper::busTestsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        bus.emplace(dir, "system");
        ASSERT_TRUE(bus->ready()) << "private dbus-daemon did not start";
        logind.emplace(dir, "fake_logind.py", bus->address(), "logind");
        ASSERT_TRUE(logind->ready()) << helper::readFile(dir.file("logind.err"));
    }

    InhibitorQuery::Result list(std::chrono::milliseconds timeout = 5s) {
        LogindInhibitorQuery query(bus->address(), timeout);
        return orv::test::awaitResult(query.listInhibitors());
    }

    orv::test::TemporaryDirectory dir;
    std::optional<helper::PrivateBus> bus;
    std::optional<helper::FakePeer> logind;
};

TEST_F(LogindInhibitorQueryTest, ListsWhatIsHeldUntilItIsReleased) {
    const auto none = list();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());

    if (::access("/usr/bin/systemd-inhibit", X_OK) != 0)
        GTEST_SKIP() << "systemd-inhibit is not installed (package systemd)";
    helper::writeFile(dir.file("grant-block"), ""); // the holder is a package manager (root)
    helper::ChildProcess holder("/usr/bin/systemd-inhibit",
                                {"--what=shutdown:sleep", "--mode=block", "--who=apt",
                                 "--why=Upgrading packages", "/bin/sleep", "30"},
                                {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()},
                                dir.file("holder.out"), dir.file("holder.err"));
    ASSERT_TRUE(logind->waitForLine("HELD shutdown:sleep pid=" + std::to_string(holder.pid()) +
                                        " uid=" + std::to_string(::getuid()),
                                    15s))
        << helper::readFile(dir.file("holder.err"));
    const auto held = list();
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->front(), (Inhibitor{.what = "shutdown:sleep",
                                        .who = "apt",
                                        .why = "Upgrading packages",
                                        .mode = "block",
                                        .uid = ::getuid(),
                                        .pid = holder.pid()}));

    holder.signal(SIGTERM);
    ASSERT_TRUE(holder.waitFor(15s).has_value());
    ASSERT_TRUE(logind->waitForLine("RELEASED shutdown:sleep pid=" + std::to_string(holder.pid())));
    const auto released = list();
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_TRUE(released->empty());
}

TEST_F(LogindInhibitorQueryTest, NoBusNoLogindOrASilentOneIsAFailureWithItsReason) {
    struct Case {
        std::string name;
        std::string address;
        std::string reason; // the start of the failure's text
    };
    helper::PrivateBus empty(dir, "empty");
    ASSERT_TRUE(empty.ready());
    const Case cases[] = {
        {"no bus", "unix:path=" + dir.file("no-bus"), "Failed to connect to the system bus: "},
        {"no logind on the bus", empty.address(), "ListInhibitors failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogindInhibitorQuery query(c.address);
        const auto result = orv::test::awaitResult(query.listInhibitors());
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.reason)) << result.error();
    }

    // A logind that takes longer than the call may.
    helper::writeFile(dir.file("delay-list"), "");
    const auto started = std::chrono::steady_clock::now();
    const auto slow = list(1s);
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().starts_with("ListInhibitors failed: ")) << slow.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms) << "waited for the answer";
}

// While logind takes its time, the loop the query runs on goes on with other work.
TEST_F(LogindInhibitorQueryTest, TheLoopRunsOtherWorkWhileTheAnswerIsOutstanding) {
    helper::writeFile(dir.file("delay-list"), "");
    orv::platform::ServicesLoop loop{"test.services"};
    LogindInhibitorQuery query(bus->address());
    std::promise<InhibitorQuery::Result> answered;
    boost::asio::co_spawn(
        loop.makeStrand(),
        [&]() -> boost::asio::awaitable<void> {
            auto asking = query.listInhibitors();
            answered.set_value(co_await std::move(asking));
        },
        orv::platform::reportingFailures);
    auto answer = answered.get_future();
    ASSERT_TRUE(logind->waitForLine("READY")); // (the call is on its way or being answered)
    std::this_thread::sleep_for(300ms);
    std::promise<void> other;
    boost::asio::post(loop.executor(), [&] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(2s), std::future_status::ready)
        << "the loop was blocked by the call";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the delay";
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    const auto result = answer.get();
    EXPECT_TRUE(result.has_value()) << result.error();
}

} // namespace
