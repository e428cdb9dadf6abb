#include "http/DotEnv.hpp"

#include "http/Logger.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv::http::DotEnv {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool validName(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::string> parseValue(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty())
        return std::string{};
    const char quote = raw.front();
    if (quote == '"' || quote == '\'') {
        std::string value;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == quote)
                return value; // anything after the closing quote is ignored
            if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
                const char e = raw[++i];
                switch (e) {
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                default:
                    value += e;
                    break;
                }
                continue;
            }
            value += c;
        }
        return std::nullopt; // unterminated quote
    }
    if (auto comment = raw.find(" #"); comment != std::string_view::npos)
        raw = trim(raw.substr(0, comment));
    return std::string(raw);
}

} // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.starts_with("export ") || line.starts_with("export\t"))
            line = trim(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const auto name = trim(line.substr(0, eq));
        if (!validName(name))
            continue;
        auto value = parseValue(line.substr(eq + 1));
        if (!value)
            continue;
        pairs.emplace_back(std::string(name), std::move(*value));
    }
    return pairs;
}

std::size_t load(const std::filesystem::path& file, const Logger* logger) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return 0;
    std::ostringstream text;
    text << in.rdbuf();
    std::size_t count = 0;
    for (const auto& [name, value] : parse(text.str())) {
        if (std::getenv(name.c_str()) != nullptr)
            continue;
        if (::setenv(name.c_str(), value.c_str(), 0) == 0)
            ++count;
    }
    if (logger)
        logger->debug("Loaded " + std::to_string(count) + " variable(s) from " + file.string());
    return count;
}

void loadForEnvironment(std::string_view environmentName, const std::filesystem::path& directory,
                        const Logger* logger) {
    const auto base = directory.empty() ? std::filesystem::path(".") : directory;
    if (!environmentName.empty())
        load(base / (".env." + std::string(environmentName)), logger);
    load(base / ".env", logger);
}

} // namespace orv::http::DotEnv
