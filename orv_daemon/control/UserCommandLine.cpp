#include "control/UserCommandLine.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace orv::UserCommandLine {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string quotedAndJoined(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0)
            text += ' ';
        text += shellQuoted(words[i]);
    }
    return text;
}

} // namespace

std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::optional<pid_t> parseProcessID(std::string_view output) {
    while (!output.empty() && isSpace(output.front()))
        output.remove_prefix(1);
    while (!output.empty() && isSpace(output.back()))
        output.remove_suffix(1);
    bool negative = false;
    if (!output.empty() && (output.front() == '+' || output.front() == '-')) {
        negative = output.front() == '-';
        output.remove_prefix(1);
    }
    // from_chars would accept a sign of its own; digits only from here on.
    if (output.empty() || output.front() < '0' || output.front() > '9')
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), value);
    if (error != std::errc() || end != output.data() + output.size() || negative || value <= 0)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

std::vector<std::string> waitingCommand(const platform::UserLaunchForm& form,
                                        const platform::UserIdentity& user,
                                        const std::vector<std::string>& environment,
                                        const std::string& executable,
                                        const std::vector<std::string>& arguments) {
    std::vector<std::string> words = form.programWords(user);
    words.emplace_back(envProgram);
    words.insert(words.end(), environment.begin(), environment.end());
    words.push_back(executable);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

std::string detachedCommand(const platform::UserLaunchForm& form,
                            const platform::UserIdentity& user,
                            const std::vector<std::string>& environment,
                            const std::string& executable,
                            const std::vector<std::string>& arguments) {
    return form.shellWords(user) + ' ' + envProgram + ' ' + quotedAndJoined(environment) + ' ' +
           shellQuoted(executable) + ' ' + quotedAndJoined(arguments) +
           " >/dev/null 2>&1 & echo $!";
}

} // namespace orv::UserCommandLine
