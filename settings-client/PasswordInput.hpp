// Reading the new password: twice from the terminal without echo, or once from a stream.
#pragma once

#include <expected>
#include <string>

namespace orv::settings {

// Prompts on /dev/tty, reads the password twice with echo off and compares the entries. The
// terminal's settings are restored afterwards, also when SIGINT, SIGTERM or SIGHUP arrive while
// it waits. The error is a sentence for the user.
std::expected<std::string, std::string> readPasswordFromTerminal();

// The first line of the descriptor's input, without its line end ("\n" or "\r\n"). Input that
// ends before any byte is an error.
std::expected<std::string, std::string> readPasswordLine(int fd);

} // namespace orv::settings
