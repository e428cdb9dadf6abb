#include "control/WallClock.hpp"

#include <cstdio>

namespace orv::WallClock {

std::string isoDateTime(std::chrono::sys_seconds time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

std::chrono::sys_seconds later(std::chrono::sys_seconds now, std::int64_t seconds) {
    if (now >= latest || seconds >= (latest - now).count())
        return latest;
    return now + std::chrono::seconds(seconds);
}

} // namespace orv::WallClock
