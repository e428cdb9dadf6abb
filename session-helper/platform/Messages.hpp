#pragma once

#include <string>
#include <string_view>

namespace orv::helper {

// Writes one message line (text + line feed) to standard error in a single
// write. Messages go to standard error; the exit code is the helper's answer.
void writeMessage(std::string_view text);

// Writes one line (text + line feed) to standard output in a single write, at once: the
// answers that are not an exit code (--help, --version, the ID of a notice). Text that
// already ends in a line feed gets no second one.
void writeOutput(std::string_view text);

// The system's description of an errno value ("No such file or directory").
std::string errnoText(int error);

} // namespace orv::helper
