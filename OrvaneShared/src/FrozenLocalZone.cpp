#include "FrozenLocalZone.hpp"

#include <algorithm>

namespace orv::detail {

namespace {

long currentOffset(std::time_t time) {
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

} // namespace

FrozenLocalZone::FrozenLocalZone(std::chrono::system_clock::time_point around) {
    ::tzset();
    constexpr std::time_t day = 24 * 60 * 60;
    const std::time_t centre = std::chrono::system_clock::to_time_t(around);
    const std::time_t first = centre - 400 * day;
    const std::time_t last = centre + 30 * 366 * day;

    // One sample a day finds every change of offset (zones change at most a few times a
    // year); a binary search then finds the second it happens.
    long previous = currentOffset(first);
    offsets_.emplace_back(first, previous);
    std::time_t known = first; // the offset is `previous` up to here
    while (known < last) {
        const std::time_t probe = std::min(known + day, last);
        if (currentOffset(probe) == previous) {
            known = probe;
            continue;
        }
        std::time_t after = probe; // already changed
        while (after - known > 1) {
            const std::time_t middle = known + (after - known) / 2;
            if (currentOffset(middle) == previous)
                known = middle;
            else
                after = middle;
        }
        previous = currentOffset(after);
        offsets_.emplace_back(after, previous);
        known = after;
    }
}

long FrozenLocalZone::offsetAt(std::time_t time) const {
    const auto next =
        std::upper_bound(offsets_.begin(), offsets_.end(), time,
                         [](std::time_t value, const std::pair<std::time_t, long>& entry) {
                             return value < entry.first;
                         });
    return next == offsets_.begin() ? offsets_.front().second : std::prev(next)->second;
}

std::tm FrozenLocalZone::localTime(std::time_t time) const {
    const std::time_t shifted = time + offsetAt(time);
    std::tm fields{};
    ::gmtime_r(&shifted, &fields);
    return fields;
}

} // namespace orv::detail
