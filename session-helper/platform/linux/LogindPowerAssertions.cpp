#include "platform/linux/LogindPowerAssertions.hpp"

#include "platform/Messages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace orv::helper {

LogindPowerAssertions::LogindPowerAssertions() : LogindPowerAssertions(Options{}) {}

LogindPowerAssertions::LogindPowerAssertions(Options options) : options_(std::move(options)) {}

LogindPowerAssertions::~LogindPowerAssertions() {
    release();
}

bool LogindPowerAssertions::create() {
    // Both are attempted, the second also when the first failed.
    const auto idleFailure = inhibitIdle();
    const auto screenSaverFailure = inhibitScreenSaver();
    if (idleLock_ >= 0 || screenSaverCookie_) {
        return true;
    }
    writeMessage(*idleFailure);
    writeMessage(*screenSaverFailure);
    return false;
}

std::optional<std::string> LogindPowerAssertions::inhibitIdle() {
    auto bus = connectBus(BusKind::system, options_.systemBusAddress);
    if (!bus) {
        return "Failed to connect to system bus: " + bus.error();
    }
    SdBusError error;
    sd_bus_message* rawReply = nullptr;
    const int result =
        sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", error.get(), &rawReply,
                           "ssss", "idle", who, why, "block");
    SdBusMessagePtr reply(rawReply);
    if (result < 0) {
        return "logind Inhibit(idle) failed: " + error.describe(result);
    }
    int borrowed = -1;
    if (const int readResult = sd_bus_message_read(reply.get(), "h", &borrowed); readResult < 0) {
        return "logind Inhibit(idle) failed: " + errnoText(-readResult);
    }
    // The descriptor belongs to the reply; keep our own copy, clear of the
    // standard streams and not inherited by programs we might start. The lock
    // is the descriptor, so the connection is not needed any more.
    const int held = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    if (held < 0) {
        return "logind Inhibit(idle) failed: " + errnoText(errno);
    }
    idleLock_ = held;
    return std::nullopt;
}

std::optional<std::string> LogindPowerAssertions::inhibitScreenSaver() {
    auto bus = connectBus(BusKind::session, options_.sessionBusAddress);
    if (!bus) {
        return "Failed to connect to session bus: " + bus.error();
    }
    SdBusError error;
    sd_bus_message* rawReply = nullptr;
    const int result = sd_bus_call_method(
        bus->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "Inhibit", error.get(), &rawReply, "ss", who, why);
    SdBusMessagePtr reply(rawReply);
    if (result < 0) {
        return "ScreenSaver.Inhibit failed: " + error.describe(result);
    }
    std::uint32_t cookie = 0;
    if (const int readResult = sd_bus_message_read(reply.get(), "u", &cookie); readResult < 0) {
        return "ScreenSaver.Inhibit failed: " + errnoText(-readResult);
    }
    screenSaverCookie_ = cookie;
    sessionBus_ = std::move(*bus);
    return std::nullopt;
}

void LogindPowerAssertions::release() {
    if (idleLock_ >= 0) {
        ::close(idleLock_);
        idleLock_ = -1;
    }
    if (sessionBus_ && screenSaverCookie_) {
        SdBusError error;
        sd_bus_call_method(sessionBus_.get(), "org.freedesktop.ScreenSaver",
                           "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                           "UnInhibit", error.get(), nullptr, "u", *screenSaverCookie_);
    }
    screenSaverCookie_.reset();
    sessionBus_.reset();
}

} // namespace orv::helper
