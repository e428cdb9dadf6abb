#pragma once

#include <string>
#include <string_view>

namespace orv::helper {

// Writes one message line (text + line feed) to standard error in a single
// write. The helper never writes to standard output: its exit code is its
// whole answer to the daemon, and messages go to standard error.
void writeMessage(std::string_view text);

// The system's description of an errno value ("No such file or directory").
std::string errnoText(int error);

} // namespace orv::helper
