#include "platform/linux/LoginConsoleUserQuery.hpp"

#include <charconv>
#include <string_view>

#include <sys/stat.h>

namespace orv::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view consoleSeat = "seat0";
constexpr std::string_view waylandPrefix = "wayland-";

// The number of a "wayland-N" name; none for any other name ("wayland-0.lock" included).
std::optional<unsigned> waylandNumber(std::string_view name) {
    if (!name.starts_with(waylandPrefix))
        return std::nullopt;
    name.remove_prefix(waylandPrefix.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || name.empty())
        return std::nullopt;
    return number;
}

// The lowest-numbered Wayland socket that `uid` owns in `runtimeDirectory`.
std::optional<std::string> waylandSocket(const fs::path& runtimeDirectory, uid_t uid) {
    std::optional<std::pair<unsigned, std::string>> best;
    std::error_code ec;
    for (fs::directory_iterator it(runtimeDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto number = waylandNumber(name);
        if (!number || (best && best->first <= *number))
            continue;
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
            status.st_uid != uid)
            continue;
        best.emplace(*number, name);
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

} // namespace

LoginConsoleUserQuery::LoginConsoleUserQuery(std::shared_ptr<const LoginView> view,
                                             fs::path runtimeRoot)
    : view_(std::move(view)), runtimeRoot_(std::move(runtimeRoot)) {}

std::optional<ConsoleUser> LoginConsoleUserQuery::consoleUser() const {
    const auto session = view_->activeSession(consoleSeat);
    if (!session || session->sessionClass == "greeter" || session->uid == 0)
        return std::nullopt;

    const fs::path runtimeDirectory = runtimeRoot_ / std::to_string(session->uid);
    ConsoleUser user{.uid = session->uid};
    auto& environment = user.sessionEnvironment;
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeDirectory.string());
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                          (runtimeDirectory / "bus").string());
    if (!session->display.empty())
        environment.push_back("DISPLAY=" + session->display);
    if (session->type == "wayland") {
        if (auto socket = waylandSocket(runtimeDirectory, session->uid))
            environment.push_back("WAYLAND_DISPLAY=" + *socket);
    }
    environment.push_back("XDG_SESSION_ID=" + session->id);
    return user;
}

} // namespace orv::platform
