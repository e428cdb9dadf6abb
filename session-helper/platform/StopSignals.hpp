#pragma once

namespace orv::helper {

// SIGTERM and SIGINT as a stop request that a wait can poll for. Until install() a stop
// signal keeps its default effect (it ends the process at once); afterwards each one only
// sets the stop flag and makes fd() readable, from whichever thread the signal lands on.
// The handlers stay installed, so a second signal while the helper is stopping changes
// nothing.
namespace StopSignals {

// Makes the descriptor that wakes a waiting poll; false when it cannot be made. Call it
// before anything that would have to be undone when it fails.
bool prepare();

// Installs the handlers (first SIGTERM, then SIGINT); prepare() must have succeeded. Calling
// it again re-arms the request: the flag is cleared and fd() drained.
void install();

// True once a stop signal arrived after the last install().
bool requested();

// Readable once a stop signal arrived; -1 before prepare().
int fd();

} // namespace StopSignals

} // namespace orv::helper
