#pragma once

#include <string_view>

namespace orv::helper {

// Runs `orv-helper mediakey KEY` after the command line was validated.
// argv0 is the helper's first command-line word (may be null or empty).
// Returns the process exit code.
int runMediaKeyCommand(std::string_view key, const char* argv0);

} // namespace orv::helper
