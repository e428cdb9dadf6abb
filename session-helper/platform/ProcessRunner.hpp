#pragma once

#include <string>
#include <vector>

namespace orv::helper {

// True when path names a regular file the helper may execute.
bool isExecutableFile(const std::string& path);

// Runs path with the given arguments (argument zero is the path itself),
// inheriting standard input, output and error and the environment, and waits
// for it. Returns its exit status. A program that cannot be started writes
// "Failed to run {path}: {error}" and counts as exit status 1; a program
// ended by a signal counts as 128 + the signal number.
int runProgram(const std::string& path, const std::vector<std::string>& arguments);

} // namespace orv::helper
