// orv-helper: runs inside the user's graphical session on behalf of the
// daemon. Its command line is fixed text; its exit code is its answer.

#include "CommandLine.hpp"
#include "KeepAwakeCommand.hpp"
#include "MediaKeyCommand.hpp"
#include "NotifyCommand.hpp"
#include "PlatformFactory.hpp"
#include "platform/Clocks.hpp"
#include "platform/ReadinessPipe.hpp"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    using namespace orv::helper;

    std::vector<std::string_view> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    const char* argv0 = argc > 0 ? argv[0] : nullptr;

    // Claimed before anything else runs, so that no program the helper starts inherits it.
    ReadinessPipe readiness = ReadinessPipe::fromEnvironment();
    SystemClocks clocks;

    HelperCommands commands;
    commands.lock = [] { return makeScreenLocker()->lockScreen() ? 0 : 1; };
    commands.keepAwake = [&](std::optional<std::int64_t> durationSeconds) {
        const auto assertions = makePowerAssertions();
        return runKeepAwake(*assertions, durationSeconds, clocks, readiness);
    };
    commands.mediaKey = [argv0](std::string_view key) { return runMediaKeyCommand(key, argv0); };
    commands.notify = [&](const NotifyRequest& request) { return runNotify(request, clocks); };
    return runCommandLine(words, commands);
}
