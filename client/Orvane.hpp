// The orvane program: its command line and what each command does.
#pragma once

namespace orv::client {

// Runs orvane with its command line; returns the exit status (see ExitCode).
int runOrvane(int argc, char** argv);

} // namespace orv::client
