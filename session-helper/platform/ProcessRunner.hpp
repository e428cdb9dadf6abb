#pragma once

#include "platform/ChildProcess.hpp"

#include <string>
#include <vector>

namespace orv::helper {

// Runs path with the given arguments (argument zero is the path itself) and waits for it;
// the child's standard output joins the helper's standard error (see ChildProcess.hpp).
// Returns its exit status. A program that cannot be started writes
// "Failed to run {path}: {error}" and counts as exit status 1; a program ended by a
// signal counts as 128 + the signal number.
int runProgram(const std::string& path, const std::vector<std::string>& arguments);

} // namespace orv::helper
