// Scheduled power actions of the built daemon (dry-run), end to end: listed in due order,
// shown in control info, cancelled one by one or all at once, bounded; and held back while
// another program holds a block inhibitor on shutdown, taken for real by systemd-inhibit from
// the helper tests' fake logind on a system bus of the test's own, until it lets go ("force"
// skips the wait).
#include "DaemonHarness.hpp"
#include "SessionFixtures.hpp"
#include "SystemBusStandIn.hpp"
#include "TextPatterns.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::PendingPowerAction;
using orv::PendingPowerResponse;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::SystemBusStandIn;
using orv::e2e::TemporaryDirectory;
namespace helper = orv::helper::test;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto lineTimeout = 20s;
constexpr std::uint16_t port = 8193;
const std::string jsonType = "Content-Type: application/json";

boost::json::value json(const std::string& text) {
    auto parsed = orv::APIJSON::decoder().parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(boost::json::value());
}

class ScheduledPowerDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        if (const auto reason = SystemBusStandIn::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        systemBus.emplace();
        ASSERT_EQ(systemBus->setupError(), "");
        DaemonOptions options;
        options.environment = {{"ORV_CONFIG_DIR", (temp.path() / "config").string()},
                               {"ORV_PORT", std::to_string(port)},
                               {"ORV_DRY_RUN", "1"}};
        options.bindMounts = seat.mounts(); // nobody at the screen: nothing is announced
        options.bindMounts.push_back(systemBus->mount());
        daemon.emplace(temp.path() / "daemon", options);
        ASSERT_TRUE(daemon->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon->standardError();
    }

    orv::e2e::HttpResult request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body = std::nullopt) {
        return daemon->request(method, port, path, {jsonType}, body);
    }

    std::vector<PendingPowerAction> pending() {
        const auto answer = request("GET", "/control/power/pending");
        EXPECT_EQ(answer.status, 200);
        const auto decoded = orv::APIJSON::decoder().decode<PendingPowerResponse>(answer.body);
        EXPECT_TRUE(decoded.has_value()) << answer.body;
        return decoded ? decoded->pending : std::vector<PendingPowerAction>{};
    }

    bool logged(const std::string& message) {
        const auto messages = daemon->logMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // systemd-inhibit holding a block on shutdown and sleep from the fake logind, as apt's
    // hook does during an upgrade; it has it once this returns.
    std::unique_ptr<helper::ChildProcess> holdUpgradeInhibitor(const std::string& name) {
        systemBus->grantBlocks();
        auto holder = std::make_unique<helper::ChildProcess>(
            "/usr/bin/systemd-inhibit",
            std::vector<std::string>{"--what=shutdown:sleep", "--mode=block", "--who=apt",
                                     "--why=Upgrading packages", "/bin/sleep", "120"},
            std::vector<std::string>{"PATH=/usr/bin:/bin",
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus->address()},
            (temp.path() / (name + ".out")).string(), (temp.path() / (name + ".err")).string());
        EXPECT_TRUE(systemBus->logind().waitForLine(
            "HELD shutdown:sleep pid=" + std::to_string(holder->pid()) + " uid=0", 15s))
            << helper::readFile((temp.path() / (name + ".err")).string());
        return holder;
    }

    TemporaryDirectory temp;
    orv::e2e::FakeSeat seat{temp.path() / "logind"};
    std::optional<SystemBusStandIn> systemBus;
    std::optional<DaemonProcess> daemon;
};

TEST_F(ScheduledPowerDaemonTest, PendingActionsAreListedCancelledAndBounded) {
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(request("POST", "/control/shutdown", R"({"timeout":600})").status, 200);
    EXPECT_EQ(request("POST", "/control/reboot", R"({"timeout":60})").status, 200);
    const auto listed = pending();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, 2);
    EXPECT_EQ(listed[0].action, "reboot");
    EXPECT_EQ(listed[1].id, 1);
    EXPECT_EQ(listed[1].action, "shutdown");
    for (const auto& entry : listed) {
        EXPECT_TRUE(orv::test::isIsoDateTime(entry.dueAt)) << entry.dueAt;
        EXPECT_TRUE(orv::test::isIsoDateTime(entry.requestedAt)) << entry.requestedAt;
        EXPECT_EQ(orv::test::withoutPort(entry.client), "[IPv4]127.0.0.1:PORT") << entry.client;
        EXPECT_GT(entry.dueAt, entry.requestedAt);
    }

    // Control info: the one due first, and its other keys as they were.
    const auto info = request("GET", "/control/info");
    const auto decodedInfo = orv::APIJSON::decoder().decode<orv::ControlInfoResponse>(info.body);
    ASSERT_TRUE(decodedInfo.has_value()) << info.body;
    EXPECT_EQ(decodedInfo->pendingPower, listed[0]);
    EXPECT_TRUE(info.body.starts_with(
        R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false,)"
        R"("expiresAt":null},"pendingPower":{"id":2,"action":"reboot",)"))
        << info.body;

    const auto one = request("POST", "/control/power/cancel", R"({"id":2})");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(json(one.body), json(R"({"cancelled":1,"status":true})"));
    ASSERT_TRUE(daemon->waitForLogMessage(
        "Cancelled reboot (id 2) at the request of [IPv4]127.0.0.1:", lineTimeout));
    const auto again = request("POST", "/control/power/cancel", R"({"id":2})");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json(again.body), json(R"({"error":"Not Found","status":false})"));
    const auto unreadable = request("POST", "/control/power/cancel", R"({"id":"2"})");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(json(unreadable.body), json(R"({"error":"Invalid id","status":false})"));

    // At most 64 wait; the one beyond is turned away, with when to try again.
    for (int i = 1; i < 64; ++i) {
        ASSERT_EQ(request("POST", "/control/sleep", R"({"timeout":3600})").status, 200) << i;
    }
    const auto refused = request("POST", "/control/sleep", R"({"timeout":3600})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(pending().size(), 64u);

    const auto all = request("POST", "/control/power/cancel");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(json(all.body), json(R"({"cancelled":64,"status":true})"));
    EXPECT_TRUE(pending().empty());
    const auto none = request("GET", "/control/info");
    EXPECT_NE(none.body.find(R"("pendingPower":null)"), std::string::npos) << none.body;
    // IDs are never given again.
    EXPECT_EQ(request("POST", "/control/lock", R"({"timeout":600})").status, 503); // nobody there
    EXPECT_EQ(request("POST", "/control/shutdown", R"({"timeout":600})").status, 200);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().front().id, 66);
}

TEST_F(ScheduledPowerDaemonTest, AnUpgradesInhibitorHoldsTheActionBackUntilItEnds) {
    if (::access("/usr/bin/systemd-inhibit", X_OK) != 0) {
        GTEST_SKIP() << "systemd-inhibit is not installed (package systemd)";
    }
    auto holder = holdUpgradeInhibitor("holder");
    EXPECT_EQ(request("POST", "/control/shutdown", R"({"timeout":1})").status, 200);
    ASSERT_TRUE(daemon->waitForLogMessage("Delaying shutdown: blocked by apt (Upgrading packages)",
                                          lineTimeout));
    // Due, but held back: still listed, and still pending a while later.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_FALSE(logged("Executing shutdown"));

    // "force" does not wait.
    EXPECT_EQ(request("POST", "/control/reboot", R"({"force":true})").status, 200);
    ASSERT_TRUE(
        daemon->waitForLogMessage("[dry-run] would execute: /sbin/shutdown -r now", lineTimeout));
    EXPECT_FALSE(logged("Delaying reboot: blocked by apt (Upgrading packages)"));
    EXPECT_FALSE(logged("Executing shutdown"));

    // The upgrade ends: the shutdown follows within the next look (every 10 s).
    const auto released = std::chrono::steady_clock::now();
    holder->signal(SIGTERM);
    ASSERT_TRUE(holder->waitFor(15s).has_value());
    ASSERT_TRUE(daemon->waitForLogMessage("[dry-run] would execute: /sbin/shutdown -h now", 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - released, 25s);
    EXPECT_TRUE(pending().empty());
    const auto messages = daemon->logMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Delaying shutdown: blocked by apt (Upgrading packages)"),
              1);
    EXPECT_LT(std::find(messages.begin(), messages.end(),
                        "[dry-run] would execute: /sbin/shutdown -r now"),
              std::find(messages.begin(), messages.end(), "Executing shutdown"));
}

} // namespace
