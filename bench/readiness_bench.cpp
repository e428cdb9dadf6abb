// How long after the keep-awake helper says it holds its inhibitors the request is answered
// (run by hand; not part of `make test`).
//
//   build/bench/readiness_bench [ROUNDS]        (default 20)
//
// The real service, session bridge and process launcher start a stand-in helper as the
// calling user; the stand-in notes the time, writes the readiness byte and sleeps until it is
// ended. The figure is the time from that note to the end of enable(), which is an upper
// bound of the answer's delay (the note comes a little before the byte). Target: at most
// 20 ms each (the ratio printed is the worst round against it).
#include "control/KeepAwakeService.hpp"
#include "control/SessionBridge.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/PasswdUserAccounts.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"
#include "platform/linux/SpawnProcessLauncher.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace orv;

class CallingUser final : public platform::ConsoleUserQuery {
public:
    std::optional<platform::ConsoleUser> consoleUser() const override {
        return platform::ConsoleUser{::getuid(), {}};
    }
};

long long nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char pattern[] = "/tmp/orv-readiness-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    const fs::path note = dir / "held";
    const fs::path helper = dir / "orv-helper";
    // The note is the last thing before the byte (the reader looks only after the answer, so
    // it needs no atomic rename).
    std::ofstream(helper) << "#!/bin/sh\ndate +%s%N > '" << note.string() << "'\n"
                          << "printf 1 >&3\nexec 3>&-\nexec sleep 60\n";
    fs::permissions(helper, fs::perms::owner_all);
    ::setenv("ORV_HELPER_PATH", helper.c_str(), 1);

    auto logger = std::make_shared<FileLogger>(dir / "logs");
    platform::ServicesLoop loop("bench.services");
    platform::SpawnProcessLauncher launcher(loop);
    auto bridge = std::make_shared<SessionBridge>(
        logger, launcher,
        SessionBridge::Platform{std::make_shared<CallingUser>(),
                                std::make_shared<platform::PasswdUserAccounts>(),
                                std::make_shared<platform::SetprivUserLaunch>()});
    KeepAwakeService service(logger, bridge, false, loop, launcher,
                             std::make_shared<platform::SystemTimekeeper>());
    boost::asio::io_context caller;

    std::vector<double> delays;
    for (int i = 0; i < rounds; ++i) {
        fs::remove(note);
        auto done =
            boost::asio::co_spawn(caller, service.enable(60, false), boost::asio::use_future);
        caller.restart();
        caller.run();
        const auto answered = nowNanoseconds();
        if (!done.get()) {
            std::fprintf(stderr, "enable failed in round %d (see %s)\n", i, (dir / "logs").c_str());
            return 1;
        }
        long long held = 0;
        std::ifstream(note) >> held;
        delays.push_back(static_cast<double>(answered - held) / 1e6);
    }
    auto off = boost::asio::co_spawn(caller, service.disable(), boost::asio::use_future);
    caller.restart();
    caller.run();
    off.get();
    service.stop();

    const double worst = *std::max_element(delays.begin(), delays.end());
    std::printf("keep-awake answered after the helper held: median %.2f ms, worst %.2f ms over "
                "%d rounds (target <= 20 ms each); ratio worst/target %.2f\n",
                median(delays), worst, rounds, worst / 20.0);
    fs::remove_all(dir);
    return 0;
}
