// The per-client throttle of password checks, on a clock the test moves by hand.
#include "core/LoginThrottle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

http::ClientGroup client(const std::string& address) {
    return http::ClientGroup::of(boost::asio::ip::make_address(address));
}

class LoginThrottleTest : public ::testing::Test {
protected:
    LoginThrottle make(LoginThrottle::Options options = {}) {
        return LoginThrottle(
            options, [this](std::string_view line) { lines.emplace_back(line); },
            [this] { return now; });
    }

    // One check that fails (or succeeds); false when the throttle refused it.
    bool attempt(LoginThrottle& throttle, const http::ClientGroup& who, bool right = false) {
        if (throttle.begin(who))
            return false;
        throttle.finish(who, right);
        return true;
    }

    Clock::time_point now = Clock::time_point() + 1h;
    std::vector<std::string> lines;
};

TEST_F(LoginThrottleTest, TheDelayGrowsWithEachFailureUpToItsMaximumAndASuccessResetsIt) {
    auto throttle = make();
    const auto attacker = client("192.0.2.7");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(attempt(throttle, attacker)) << i;
    // After the fifth failure: 1 s, then 2, 4, ... 64 capped to 60 s.
    for (const auto expected : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        SCOPED_TRACE(expected.count());
        EXPECT_EQ(throttle.begin(attacker), expected);
        now += expected - 1ms;
        EXPECT_EQ(throttle.begin(attacker), 1s) << "rounded up, never early";
        now += 1ms;
        ASSERT_TRUE(attempt(throttle, attacker));
    }
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Too many wrong passwords from 192.0.2.7; delaying its password checks"});

    now += 60s;
    ASSERT_TRUE(attempt(throttle, attacker, true));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(attempt(throttle, attacker)) << "forgotten after a success, " << i;
}

TEST_F(LoginThrottleTest, ClientsAreCountedApartAndIPv6ByItsSlash64) {
    auto throttle = make();
    struct Case {
        std::string failing, other;
        bool sameClient;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "192.0.2.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:3::1", "2001:db8:1:4::1", false},
        {"::ffff:198.51.100.1", "198.51.100.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing + " / " + c.other);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(attempt(throttle, client(c.failing)));
        EXPECT_TRUE(throttle.begin(client(c.failing)).has_value());
        const auto other = throttle.begin(client(c.other));
        EXPECT_EQ(other.has_value(), c.sameClient);
        if (!other)
            throttle.finish(client(c.other), true);
    }
    EXPECT_EQ(lines.back(),
              "Too many wrong passwords from 198.51.100.1; delaying its password checks");
    EXPECT_EQ(lines[1],
              "Too many wrong passwords from 2001:db8:1:2::/64; delaying its password checks");
}

TEST_F(LoginThrottleTest, AttemptsInFlightCountAndQuietFailuresAreForgotten) {
    auto throttle = make();
    const auto who = client("192.0.2.9");
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(throttle.begin(who).has_value()) << i;
    EXPECT_EQ(throttle.begin(who), 1s) << "a sixth guess at once";
    for (int i = 0; i < 5; ++i)
        throttle.abandon(who); // the clients hung up: nothing counted
    EXPECT_EQ(throttle.trackedClients(), 0u);

    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(attempt(throttle, who));
    EXPECT_EQ(throttle.recentFailures(who), 4u);
    EXPECT_EQ(throttle.recentFailures(client("192.0.2.10")), 0u);
    now += 15min;
    EXPECT_EQ(throttle.recentFailures(who), 0u) << "old failures still count";
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(attempt(throttle, who)) << "old failures forgotten, " << i;
    EXPECT_TRUE(throttle.begin(who).has_value());
    EXPECT_EQ(throttle.recentFailures(who), 5u);
}

TEST_F(LoginThrottleTest, TheTableOfClientsIsBounded) {
    auto throttle = make({.maxClients = 100});
    const auto first = client("10.0.0.1");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(attempt(throttle, first));
    for (int i = 2; i < 1000; ++i) {
        now += 1ms;
        ASSERT_TRUE(attempt(throttle, client("10.0." + std::to_string(i / 250) + "." +
                                             std::to_string(i % 250 + 1))));
    }
    EXPECT_LE(throttle.trackedClients(), 100u);
    EXPECT_FALSE(throttle.begin(first).has_value()) << "the least recent client was forgotten";
}

} // namespace
} // namespace orv
