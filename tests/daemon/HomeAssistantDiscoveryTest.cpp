// The idle time the MQTT bridge reports: rounded down, so that an idle machine's retained state
// changes at most once a minute (every ten minutes after the first hour), never more than the
// presence says.
#include "mqtt/HomeAssistantDiscovery.hpp"

#include <gtest/gtest.h>

namespace orv::mqtt {
namespace {

TEST(HomeAssistantDiscoveryTest, IdleTimeIsRoundedDownToTheMinuteThenToTenMinutes) {
    struct Case {
        std::int64_t seconds;
        std::int64_t reported;
    };
    const Case cases[] = {
        {-5, 0},      {0, 0},       {59, 0},      {60, 60},     {119, 60},
        {3599, 3540}, {3600, 3600}, {4199, 3600}, {4200, 4200}, {86399, 85800},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reportedIdleSeconds(c.seconds), c.reported) << c.seconds << " s";
}

} // namespace
} // namespace orv::mqtt
