// Reading a password, or an answer, from the person at the terminal (/dev/tty, whatever standard
// input is): a new password twice without echo (orvane-settings set-password), a password once
// without echo (orvane pair), a line with echo; or a password as the first line of a stream.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orv {

// Prompts on /dev/tty, reads the password twice with echo off and compares the entries. The
// terminal's settings are restored afterwards, also when SIGINT, SIGTERM or SIGHUP arrive while
// it waits. The error is a sentence for the user.
std::expected<std::string, std::string> readPasswordFromTerminal();

// Prompts on /dev/tty with `prompt` and reads one password with echo off.
std::expected<std::string, std::string> readPasswordOnceFromTerminal(std::string_view prompt);

// Prompts on /dev/tty with `prompt` and reads one line as typed (echo on).
std::expected<std::string, std::string> askOnTerminal(std::string_view prompt);

// The first line of the descriptor's input, without its line end ("\n" or "\r\n"). Input that
// ends before any byte is an error.
std::expected<std::string, std::string> readPasswordLine(int fd);

} // namespace orv
