// The user-session helper's command line: the input's NUL-separated words after the program
// name. Whatever they are, the checks either refuse them with exit code 1, answer --help or
// --version with 0, or run exactly one command with words that passed (a known key, a
// duration that fits, a notice with its title).
#include "CommandLine.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace orv::helper {
// The messages go nowhere here: writing them is not what is tested.
void writeMessage(std::string_view) {}
void writeOutput(std::string_view) {}
} // namespace orv::helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> words;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && words.size() < 10) {
        const auto end = rest.find('\0');
        words.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    int ran = 0;
    const orv::helper::HelperCommands commands{
        .lock = [&] { return ++ran, 0; },
        .keepAwake =
            [&](std::optional<std::int64_t> seconds) {
                if (seconds && *seconds <= 0)
                    std::abort(); // 0 arrives as "no limit"
                return ++ran, 0;
            },
        .mediaKey =
            [&](std::string_view key) {
                if (!orv::helper::isKnownMediaKey(key))
                    std::abort();
                return ++ran, 0;
            },
        .notify =
            [&](const orv::helper::NotifyRequest& request) {
                if ((request.replaces && *request.replaces == 0) ||
                    (request.timeoutSeconds && *request.timeoutSeconds <= 0))
                    std::abort(); // 0 arrives as absent
                return ++ran, 0;
            },
    };
    const int status = orv::helper::runCommandLine(words, commands);
    const bool answered = words.size() == 1 && (words[0] == orv::HelperVerbs::help ||
                                                words[0] == orv::HelperVerbs::version);
    if (answered ? (ran != 0 || status != 0) : ((ran == 0) != (status == 1) || ran > 1))
        std::abort();
    return 0;
}
