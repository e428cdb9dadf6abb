// Process-wide settings the daemon makes once, first thing at start-up.
#pragma once

#include <cstdint>

namespace orv {

// A write to a pipe or socket whose reader has gone (standard output piped into a pager or a
// supervisor that died) fails with EPIPE instead of ending the process with SIGPIPE.
void ignoreBrokenPipes();

// Raises the soft limit of open descriptors to the hard limit, so that many client
// connections cannot starve the daemon's own files (the password file, its log) of
// descriptors. Returns the soft limit now in force; a failure to raise it leaves the old one.
std::uint64_t raiseDescriptorLimit();

} // namespace orv
