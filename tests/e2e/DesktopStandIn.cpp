#include "DesktopStandIn.hpp"

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

#ifndef ORV_HELPER_TEST_DIR
#error "ORV_HELPER_TEST_DIR must name tests/helper (the fake peers)"
#endif

namespace orv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::test::ChildProcess;
using helper::test::FakePeer;
using helper::test::PrivateBus;

namespace {

constexpr const char* sinkName = "orv-e2e-null-sink";

bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

} // namespace

std::string DesktopStandIn::unavailableReason() {
    if (auto reason = DaemonProcess::unavailableReason()) {
        return *reason;
    }
    if (auto reason = TestUser::unavailableReason(); !reason.empty()) {
        return reason;
    }
    return helper::test::busTestsUnavailableReason();
}

DesktopStandIn::DesktopStandIn(const TestUser& user)
    : user_(user), runtime_(dir_.file("run/user/" + std::to_string(user.uid()))),
      seat_(dir_.file("run/systemd")) {
    openUp(dir_.path());
    for (const char* directory : {"run", "run/dbus", "run/user", "run/systemd"}) {
        fs::create_directories(base() / directory);
        openUp(base() / directory);
    }
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    if (::chown(runtime_.c_str(), user.uid(), user.gid()) != 0) {
        setupError_ = "cannot give the runtime directory to the test user";
        return;
    }
    seat_.showSession(user.uid(), user.name(), "user");

    systemBus_.emplace(dir_, "system", (runDirectory() / "dbus/system_bus_socket").string());
    sessionBus_.emplace(dir_, "session", (runtime_ / "bus").string());
    if (!systemBus_->ready() || !sessionBus_->ready()) {
        setupError_ = "a private dbus-daemon did not start";
        return;
    }
    logind_.emplace(dir_, "fake_logind.py", systemBus_->address(), "logind");
    screenSaver_.emplace(dir_, "fake_screensaver.py", sessionBus_->address(), "screensaver");
    if (!logind_->ready() || !screenSaver_->ready()) {
        setupError_ =
            "a fake peer did not start: " + helper::test::readFile(dir_.file("logind.err")) +
            helper::test::readFile(dir_.file("screensaver.err"));
    }
}

DesktopStandIn::~DesktopStandIn() {
    // Clients of the buses first, the buses last (the members go in reverse order).
    players_.clear();
    mixer_.clear();
}

void DesktopStandIn::setSwitch(const std::string& name, bool on) const {
    const std::string path = dir_.file(name);
    if (on) {
        helper::test::writeFile(path, "");
    } else {
        ::unlink(path.c_str());
    }
}

std::vector<std::string> DesktopStandIn::sessionEnvironment() const {
    const std::string home = dir_.file("home");
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_STATE_HOME=" + home + "/.local/state",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_RUNTIME_DIR=" + runtime_.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBus_->address()};
}

std::string DesktopStandIn::startPlayer(const std::string& name, const std::string& status) {
    const std::string log = dir_.file("player-" + name + ".log");
    helper::test::writeFile(log, "");
    players_.push_back(std::make_unique<ChildProcess>(
        helper::test::python,
        std::vector<std::string>{std::string(ORV_HELPER_TEST_DIR) + "/fake_mpris_player.py", log,
                                 name, status},
        std::vector<std::string>{"PATH=/usr/bin:/bin",
                                 "DBUS_SESSION_BUS_ADDRESS=" + sessionBus_->address()},
        dir_.file("player-" + name + ".out"), dir_.file("player-" + name + ".err")));
    auto& player = *players_.back();
    const bool up = helper::test::waitUntil(
        [&] {
            return helper::test::readFile(log).find("READY") != std::string::npos ||
                   !player.running();
        },
        15s);
    return up && player.running() ? log : std::string();
}

void DesktopStandIn::stopPlayers() {
    for (auto& player : players_) {
        player->signal(SIGTERM);
        player->waitFor(5s);
    }
    players_.clear();
}

CommandResult DesktopStandIn::runAsUser(const std::vector<std::string>& words) const {
    auto argv = user_.runAs();
    argv.push_back("/usr/bin/env");
    argv.push_back("-i");
    for (const auto& entry : sessionEnvironment()) {
        argv.push_back(entry);
    }
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv);
}

std::string DesktopStandIn::startMixer() {
    for (const char* tool :
         {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/wpctl", "/usr/bin/pw-cli"}) {
        if (!executable(tool)) {
            return std::string(tool) + " is not installed";
        }
    }
    const fs::path home = dir_.file("home");
    for (const char* sub : {"", ".config", ".local/state", ".local/share"}) {
        fs::create_directories(home / sub);
        if (::chown((home / sub).c_str(), user_.uid(), user_.gid()) != 0) {
            return "cannot give the mixer's home to the test user";
        }
    }
    // The user's own daemons, as on a desktop: their sockets are the user's.
    for (const char* program : {"/usr/bin/pipewire", "/usr/bin/wireplumber"}) {
        auto argv = user_.runAs();
        argv.push_back(program);
        const std::string name = fs::path(program).filename().string();
        mixer_.push_back(std::make_unique<ChildProcess>(
            argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
            sessionEnvironment(), dir_.file(name + ".log"), dir_.file(name + ".log")));
        if (name == "pipewire" &&
            !helper::test::waitUntil([&] { return fs::exists(runtime_ / "pipewire-0"); }, 20s)) {
            return "pipewire did not open its socket: " +
                   helper::test::readFile(dir_.file("pipewire.log"));
        }
    }
    const auto created =
        runAsUser({"/usr/bin/pw-cli", "create-node", "adapter",
                   std::string("{ factory.name=support.null-audio-sink node.name=") + sinkName +
                       " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"});
    if (created.exitCode != 0) {
        return "pw-cli create-node failed";
    }
    // "\tid 34, type PipeWire:Interface:Node/3" ... "node.name = \"orv-e2e-null-sink\""
    const auto nodeId = [&] {
        std::istringstream lines(runAsUser({"/usr/bin/pw-cli", "ls", "Node"}).output);
        std::string id;
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(" \t");
            if (start != std::string::npos && line.compare(start, 3, "id ") == 0) {
                id = line.substr(start + 3, line.find(',', start) - start - 3);
            }
            if (line.find(std::string("node.name = \"") + sinkName + "\"") != std::string::npos) {
                return id;
            }
        }
        return std::string();
    };
    std::string id;
    helper::test::waitUntil([&] { return !(id = nodeId()).empty(); }, 20s);
    if (id.empty()) {
        return "the null sink did not appear";
    }
    // WirePlumber refuses set-default until its default-nodes module is up: retry.
    const bool isDefault = helper::test::waitUntil(
        [&] {
            return runAsUser({"/usr/bin/wpctl", "set-default", id}).exitCode == 0 &&
                   runAsUser({"/usr/bin/wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"})
                           .output.find(sinkName) != std::string::npos;
        },
        20s);
    return isDefault ? std::string() : "the null sink did not become the default output";
}

SinkState DesktopStandIn::sink() const {
    // "Volume: 0.46" or "Volume: 0.46 [MUTED]"
    const auto result = runAsUser({"/usr/bin/wpctl", "get-volume", "@DEFAULT_AUDIO_SINK@"});
    SinkState state;
    const std::string label = "Volume: ";
    if (const auto at = result.output.find(label);
        result.exitCode == 0 && at != std::string::npos) {
        state.volume = std::strtod(result.output.c_str() + at + label.size(), nullptr);
        state.muted = result.output.find("[MUTED]") != std::string::npos;
    }
    return state;
}

bool DesktopStandIn::setVolume(double volume) const {
    return runAsUser(
               {"/usr/bin/wpctl", "set-volume", "@DEFAULT_AUDIO_SINK@", std::to_string(volume)})
               .exitCode == 0;
}

bool DesktopStandIn::setMuted(bool muted) const {
    return runAsUser({"/usr/bin/wpctl", "set-mute", "@DEFAULT_AUDIO_SINK@", muted ? "1" : "0"})
               .exitCode == 0;
}

} // namespace orv::e2e
