#pragma once

#include "platform/PowerAssertions.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::helper {

inline constexpr std::string_view assertionsFailedMessage = "Failed to create IOPM assertions";

// `keepawake start [durationSeconds]`: creates both assertions, then holds
// them until SIGTERM, SIGINT or the end of the duration (absent = no limit;
// a given duration is at least 1), releases them and returns 0. Returns 1
// with "Failed to create IOPM assertions" when the assertions could not be
// created.
//
// Until the assertions exist SIGTERM and SIGINT keep their default effect, so
// a stop request during creation ends the process at once. The daemon reads
// the handler for SIGTERM (/proc/PID/status) as the sign that the assertions
// hold, so it is installed right after they were created and never before. After that the
// two signals only set the stop flag, which the wait tests every quarter of a
// second; the handlers stay installed afterwards so that a second signal
// during the release changes nothing.
int runKeepAwake(PowerAssertions& assertions, std::optional<std::int64_t> durationSeconds);

} // namespace orv::helper
