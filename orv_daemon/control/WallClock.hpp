// Times of day as clients are told them: whole seconds of UTC, written as ISO 8601 internet
// date and time without fractions ("2025-03-01T18:30:00Z").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orv::WallClock {

// The last second that the four-digit year of the text form can write; later times are
// reported as this moment.
inline constexpr std::chrono::sys_seconds latest{std::chrono::seconds(253402300799)};

// "2025-03-01T18:30:00Z"
std::string isoDateTime(std::chrono::sys_seconds time);

// `now` plus `seconds` (not negative), or `latest` when that is later.
std::chrono::sys_seconds later(std::chrono::sys_seconds now, std::int64_t seconds);

} // namespace orv::WallClock
