// MediaRemoteAdapterTestClient: the part of the Linux media adapter bundle that talks to
// media players. It speaks MPRIS on the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus).
//
//   MediaRemoteAdapterTestClient send N   N = 1 pause, 2 play/pause, 3 stop, 4 next, 5 previous
//   MediaRemoteAdapterTestClient test     succeeds when at least one player answers
//
// Which player receives a command: the one a user would expect to react. Players that are
// Playing come first, then Paused ones, then the rest (Stopped, or no usable status);
// among equals the player that joined the bus last wins (the highest unique-name serial),
// as that is the one the user most recently started. A player that does not answer the
// PlaybackStatus query is not considered at all.
//
// Exit status: 0 success, 1 no player / bus or call failure, 2 bad arguments.

#include <OrvaneShared/HelperVocabulary.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// A player that hangs must not hang the key press for sd-bus's default 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }
    std::string describe(int r) const {
        if (sd_bus_error_is_set(&error_) && error_.message)
            return error_.message;
        return std::strerror(-r);
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

void printError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
}

struct Player {
    std::string name;   // well-known name, org.mpris.MediaPlayer2.*
    std::string status; // PlaybackStatus
    std::uint64_t serialMajor = 0;
    std::uint64_t serialMinor = 0;

    int rank() const {
        if (status == "Playing")
            return 0;
        if (status == "Paused")
            return 1;
        return 2;
    }
};

// ":1.42" -> (1, 42); anything else leaves both 0.
void parseUniqueName(const char* unique, Player& player) {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    if (unique && std::sscanf(unique, ":%llu.%llu", &major, &minor) == 2) {
        player.serialMajor = major;
        player.serialMinor = minor;
    }
}

std::optional<std::vector<std::string>> listBusNames(sd_bus* bus) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", error.get(), &raw, "");
    MessagePtr reply(raw);
    if (r < 0) {
        printError("Cannot list the names on the session bus: " + error.describe(r));
        return std::nullopt;
    }
    std::vector<std::string> names;
    r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "s");
    if (r < 0)
        return std::nullopt;
    const char* name = nullptr;
    while ((r = sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_STRING, &name)) > 0) {
        names.emplace_back(name);
    }
    if (r < 0)
        return std::nullopt;
    return names;
}

// Every MPRIS player that answers, one entry per connection (a player may own several
// names; the first one seen stands for it).
std::vector<Player> reachablePlayers(sd_bus* bus, const std::vector<std::string>& names) {
    std::vector<Player> players;
    std::vector<std::string> owners;
    for (const auto& name : names) {
        if (name.size() <= kMprisPrefix.size() ||
            name.compare(0, kMprisPrefix.size(), kMprisPrefix) != 0) {
            continue;
        }
        Player player{name, {}, 0, 0};

        BusError ownerError;
        sd_bus_message* raw = nullptr;
        int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", ownerError.get(), &raw,
                                   "s", name.c_str());
        MessagePtr reply(raw);
        const char* owner = nullptr;
        if (r < 0 || sd_bus_message_read(reply.get(), "s", &owner) < 0)
            continue; // gone meanwhile
        if (std::find(owners.begin(), owners.end(), owner) != owners.end())
            continue;
        owners.emplace_back(owner);
        parseUniqueName(owner, player);

        BusError statusError;
        char* status = nullptr;
        r = sd_bus_get_property_string(bus, name.c_str(), kMprisPath, kPlayerInterface,
                                       "PlaybackStatus", statusError.get(), &status);
        if (r < 0) {
            printError("Player " + name + " does not answer: " + statusError.describe(r));
            continue;
        }
        player.status = status;
        std::free(status);
        players.push_back(std::move(player));
    }
    return players;
}

const Player* choosePlayer(const std::vector<Player>& players) {
    auto before = [](const Player& a, const Player& b) {
        if (a.rank() != b.rank())
            return a.rank() < b.rank();
        if (a.serialMajor != b.serialMajor)
            return a.serialMajor > b.serialMajor;
        if (a.serialMinor != b.serialMinor)
            return a.serialMinor > b.serialMinor;
        return a.name < b.name;
    };
    auto best = std::min_element(players.begin(), players.end(), before);
    return best == players.end() ? nullptr : &*best;
}

// The MPRIS method of each adapter command.
const char* methodFor(orv::MediaRemoteCommand command) {
    using orv::MediaRemoteCommand;
    switch (command) {
    case MediaRemoteCommand::pause:
        return "Pause";
    case MediaRemoteCommand::playPause:
        return "PlayPause";
    case MediaRemoteCommand::stop:
        return "Stop";
    case MediaRemoteCommand::next:
        return "Next";
    case MediaRemoteCommand::previous:
        return "Previous";
    }
    return nullptr;
}

int usage() {
    printError("Usage: MediaRemoteAdapterTestClient send <1-5> | test");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using orv::MediaRemoteAdapterFiles::send;
    using orv::MediaRemoteAdapterFiles::test;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const char* method = nullptr;
    if (args.size() == 2 && args[0] == send && args[1].size() == 1 && args[1][0] >= '0' &&
        args[1][0] <= '9') {
        const auto command =
            orv::mediaRemoteCommandFromNumber(static_cast<std::uint32_t>(args[1][0] - '0'));
        if (!command)
            return usage();
        method = methodFor(*command);
    } else if (!(args.size() == 1 && args[0] == test)) {
        return usage();
    }

    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    BusPtr bus(raw);
    if (r < 0) {
        printError(std::string("Cannot connect to the session bus: ") + std::strerror(-r));
        return 1;
    }
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);

    auto names = listBusNames(bus.get());
    if (!names)
        return 1;
    auto players = reachablePlayers(bus.get(), *names);
    if (players.empty()) {
        printError("No media player found on the session bus");
        return 1;
    }

    if (!method) { // test
        for (const auto& player : players) {
            std::printf("%s %s\n", player.name.c_str(), player.status.c_str());
        }
        return 0;
    }

    const Player* target = choosePlayer(players);
    BusError error;
    r = sd_bus_call_method(bus.get(), target->name.c_str(), kMprisPath, kPlayerInterface, method,
                           error.get(), nullptr, "");
    if (r < 0) {
        printError(std::string(method) + " failed on " + target->name + ": " + error.describe(r));
        return 1;
    }
    return 0;
}
