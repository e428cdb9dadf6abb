#include "platform/linux/LinuxScreenLocker.hpp"

#include "platform/Messages.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/linux/SdBus.hpp"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <unistd.h>

namespace orv::helper {

namespace {

std::optional<std::string> takeString(char* raw) {
    std::optional<std::string> text;
    if (raw != nullptr && raw[0] != '\0') {
        text = raw;
    }
    std::free(raw);
    return text;
}

} // namespace

LinuxScreenLocker::LinuxScreenLocker() : LinuxScreenLocker(Options{}) {}

LinuxScreenLocker::LinuxScreenLocker(Options options) : options_(std::move(options)) {}

std::optional<std::string> LinuxScreenLocker::findOwnSessionId() {
    char* raw = nullptr;
    if (sd_pid_get_session(0, &raw) >= 0) {
        if (auto session = takeString(raw)) {
            return session;
        }
    }
    if (const char* fromEnvironment = std::getenv("XDG_SESSION_ID");
        fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        return std::string(fromEnvironment);
    }
    raw = nullptr;
    if (sd_uid_get_display(::getuid(), &raw) >= 0) {
        if (auto session = takeString(raw)) {
            return session;
        }
    }
    return std::nullopt;
}

bool LinuxScreenLocker::lockScreen() {
    return lockWithLogind() || lockWithScreenSaver() || lockWithXdgScreensaver();
}

bool LinuxScreenLocker::lockWithLogind() {
    const std::optional<std::string> session =
        options_.findSessionId ? options_.findSessionId() : std::nullopt;
    if (!session) {
        writeMessage("No login session found for logind Session.Lock");
        return false;
    }
    auto bus = connectBus(BusKind::system, options_.systemBusAddress);
    if (!bus) {
        writeMessage("Failed to connect to system bus: " + bus.error());
        return false;
    }
    SdBusError error;
    const int result =
        sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "LockSession", error.get(), nullptr,
                           "s", session->c_str());
    if (result < 0) {
        writeMessage("logind Session.Lock failed: " + error.describe(result));
        return false;
    }
    return true;
}

bool LinuxScreenLocker::lockWithScreenSaver() {
    auto bus = connectBus(BusKind::session, options_.sessionBusAddress);
    if (!bus) {
        writeMessage("Failed to connect to session bus: " + bus.error());
        return false;
    }
    SdBusError error;
    const int result = sd_bus_call_method(
        bus->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "Lock", error.get(), nullptr, "");
    if (result < 0) {
        writeMessage("ScreenSaver.Lock failed: " + error.describe(result));
        return false;
    }
    return true;
}

bool LinuxScreenLocker::lockWithXdgScreensaver() {
    if (!isExecutableFile(options_.xdgScreensaverPath)) {
        return false;
    }
    return runProgram(options_.xdgScreensaverPath, {"lock"}) == 0;
}

} // namespace orv::helper
