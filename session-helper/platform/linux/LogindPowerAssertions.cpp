#include "platform/linux/LogindPowerAssertions.hpp"

#include "platform/Messages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace orv::helper {

namespace {

void closeDescriptor(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

LogindPowerAssertions::LogindPowerAssertions() : LogindPowerAssertions(Options{}) {}

LogindPowerAssertions::LogindPowerAssertions(Options options) : options_(std::move(options)) {}

LogindPowerAssertions::~LogindPowerAssertions() {
    release();
}

bool LogindPowerAssertions::create() {
    auto bus = connectBus(BusKind::system, options_.systemBusAddress);
    if (!bus) {
        writeMessage("Failed to connect to system bus: " + bus.error());
        return false;
    }
    // Both are attempted; the locks are the descriptors, so the connection
    // is not needed once they are handed out.
    displayLock_ = inhibit(bus->get(), "idle");
    systemLock_ = inhibit(bus->get(), "sleep");
    if (displayLock_ < 0 || systemLock_ < 0) {
        return false;
    }
    inhibitScreenSaver();
    return true;
}

int LogindPowerAssertions::inhibit(sd_bus* bus, const char* what) {
    SdBusError error;
    sd_bus_message* rawReply = nullptr;
    const int result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", error.get(),
                                          &rawReply, "ssss", what, who, why, "block");
    SdBusMessagePtr reply(rawReply);
    if (result < 0) {
        writeMessage(std::string("logind Inhibit(") + what + ") failed: " + error.describe(result));
        return -1;
    }
    int borrowed = -1;
    const int readResult = sd_bus_message_read(reply.get(), "h", &borrowed);
    if (readResult < 0) {
        writeMessage(std::string("logind Inhibit(") + what + ") failed: " + errnoText(-readResult));
        return -1;
    }
    // The descriptor belongs to the reply; keep our own copy, clear of the
    // standard streams and not inherited by programs we might start.
    const int held = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    if (held < 0) {
        writeMessage(std::string("logind Inhibit(") + what + ") failed: " + errnoText(errno));
        return -1;
    }
    return held;
}

void LogindPowerAssertions::inhibitScreenSaver() {
    auto bus = connectBus(BusKind::session, options_.sessionBusAddress);
    if (!bus) {
        return; // no session bus: nothing to add
    }
    SdBusError error;
    sd_bus_message* rawReply = nullptr;
    const int result = sd_bus_call_method(
        bus->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "Inhibit", error.get(), &rawReply, "ss", who, why);
    SdBusMessagePtr reply(rawReply);
    if (result < 0) {
        return; // not offered by this desktop
    }
    std::uint32_t cookie = 0;
    if (sd_bus_message_read(reply.get(), "u", &cookie) < 0) {
        return;
    }
    screenSaverCookie_ = cookie;
    sessionBus_ = std::move(*bus);
}

void LogindPowerAssertions::release() {
    closeDescriptor(displayLock_);
    closeDescriptor(systemLock_);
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
