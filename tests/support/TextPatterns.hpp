// Checks of texts whose digits differ from run to run: times and the ports the system chose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::test {

// Whether `text` is `pattern` with 'd' standing for any ASCII digit.
inline bool matchesDigitPattern(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// "yyyy-MM-ddTHH:mm:ssZ" with digits where the pattern has letters.
inline bool isIsoDateTime(std::string_view text) {
    return matchesDigitPattern(text, "dddd-dd-ddTdd:dd:ddZ");
}

// `line` with the port after every "127.0.0.1:" written as PORT.
inline std::string withoutPort(std::string line) {
    const std::string host = "127.0.0.1:";
    for (auto at = line.find(host); at != std::string::npos; at = line.find(host, at + 1)) {
        auto end = at + host.size();
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
            ++end;
        }
        line.replace(at + host.size(), end - at - host.size(), "PORT");
    }
    return line;
}

} // namespace orv::test
