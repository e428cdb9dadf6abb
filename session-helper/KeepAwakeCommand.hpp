#pragma once

#include "platform/Clocks.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/ReadinessPipe.hpp"

#include <cstdint>
#include <optional>

namespace orv::helper {

// `keepawake start [durationSeconds]`: creates both assertions, then holds them until
// SIGTERM, SIGINT or the end of the duration (absent = no limit; a given duration is at
// least 1), releases them and returns 0. Returns 1 with "Failed to create IOPM assertions"
// when the assertions could not be created.
//
// The duration ends at the moment of the day it names: it is counted from the start of the
// command on the boot clock (BootClockTimer), so a suspend counts and a step of the wall
// clock changes nothing.
//
// Until the assertions exist SIGTERM and SIGINT keep their default effect, so a stop request
// during creation ends the process at once. Right after they were created the helper takes
// the two signals over (from then on they only request the stop) and then reports readiness
// through `readiness`: one byte, and the descriptor closed. A failure closes it without the
// byte. (Whoever cannot be handed a descriptor may read the handler for SIGTERM in
// /proc/PID/status as the same sign: it is installed then and never before.) The handlers stay
// installed afterwards, so a second signal during the release changes nothing.
int runKeepAwake(PowerAssertions& assertions, std::optional<std::int64_t> durationSeconds,
                 Clocks& clocks, ReadinessPipe& readiness);

} // namespace orv::helper
