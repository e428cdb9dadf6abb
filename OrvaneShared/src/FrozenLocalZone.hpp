#pragma once

// The local time zone as it was at one moment, kept apart from the process-wide zone that
// tzset() reloads whenever something asks for the zone in force now.

#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

namespace orv::detail {

class FrozenLocalZone {
public:
    // Reads the rules of the local time zone in force now (TZ, else /etc/localtime) as the UTC
    // offsets from about a year before `around` to 30 years after it; outside that span the
    // nearest known offset applies.
    explicit FrozenLocalZone(std::chrono::system_clock::time_point around);

    // Seconds east of UTC at `time`.
    long offsetAt(std::time_t time) const;

    // The broken-down local time of `time` in this zone.
    std::tm localTime(std::time_t time) const;

private:
    // (from when, offset), ascending; the first entry covers everything before it too.
    std::vector<std::pair<std::time_t, long>> offsets_;
};

} // namespace orv::detail
