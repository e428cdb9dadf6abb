#pragma once

namespace orv {

// The daemon from start to exit: builds every service once, serves until SIGTERM or SIGINT,
// takes the services down in order and returns the process's exit status: 0 after a normal
// stop, 1 when the HTTP server could not start (or waiting for its stop failed), another
// non-zero status (with the reason on standard error) when the command line is malformed or
// the framework cannot be set up. Call it once per process, from the main thread.
int runDaemon(int argc, const char* const* argv);

} // namespace orv
