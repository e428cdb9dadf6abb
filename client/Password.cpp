#include "Password.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace orv::client {

namespace {

// A password file is one line; a bigger file is surely the wrong one.
constexpr std::size_t maxPasswordFileSize = 64 * 1024;

std::expected<std::string, std::string> usable(std::string password, const char* origin) {
    if (password.empty())
        return std::unexpected(std::string(origin) + " holds no password");
    const bool control = std::any_of(password.begin(), password.end(),
                                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    if (control)
        return std::unexpected(std::string(origin) + ": the password holds a control character");
    return password;
}

std::string readUpTo(std::istream& in, std::size_t limit) {
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace

std::expected<std::string, std::string> passwordFromText(std::string_view text) {
    std::string line(text.substr(0, text.find('\n')));
    if (line.ends_with('\r'))
        line.pop_back();
    return usable(std::move(line), "the password file");
}

std::expected<std::optional<std::string>, std::string>
loadPassword(const std::optional<std::string>& file, const EnvironmentLookup& environment) {
    if (file) {
        std::string text;
        if (*file == "-") {
            text = readUpTo(std::cin, maxPasswordFileSize);
        } else {
            std::ifstream in(*file, std::ios::binary);
            if (!in)
                return std::unexpected("cannot read the password file " + *file + ": " +
                                       std::strerror(errno));
            text = readUpTo(in, maxPasswordFileSize);
        }
        if (text.size() > maxPasswordFileSize)
            return std::unexpected("the password file " + *file + " is too large to be one");
        auto password = passwordFromText(text);
        if (!password)
            return std::unexpected(password.error());
        return std::optional<std::string>(std::move(*password));
    }
    const auto variable = environment("ORVANE_PASSWORD");
    if (!variable || variable->empty())
        return std::optional<std::string>();
    auto password = usable(*variable, "ORVANE_PASSWORD");
    if (!password)
        return std::unexpected(password.error());
    return std::optional<std::string>(std::move(*password));
}

} // namespace orv::client
