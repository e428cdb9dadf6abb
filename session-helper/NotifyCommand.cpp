#include "NotifyCommand.hpp"

#include "platform/BootClockTimer.hpp"
#include "platform/Messages.hpp"
#include "platform/linux/SdBus.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <vector>

namespace orv::helper {

namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr const char* serverInterface = "org.freedesktop.Notifications";
constexpr const char* applicationName = "Orvane Server";
// A server that hangs must not hold the helper for sd-bus's default 25 s.
constexpr std::uint64_t callTimeoutUsec = 10'000'000;
// The notification protocol's urgencies.
constexpr std::uint8_t urgencyNormal = 1;
constexpr std::uint8_t urgencyCritical = 2;
// Notify's expiry timeout: the server's own, or never.
constexpr std::int32_t serverDecidesExpiry = -1;
constexpr std::int32_t neverExpires = 0;

struct SdBusSlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;

enum class Outcome { closed, cancelled, serverGone };

// What the server says about the notice; filled in by the signal handlers.
struct Notice {
    std::uint32_t id = 0;
    // The server's unique connection name: only its signals count.
    std::string server;
    std::optional<Outcome> outcome;

    bool isFromServer(sd_bus_message* message) const {
        const char* sender = sd_bus_message_get_sender(message);
        return !server.empty() && sender != nullptr && server == sender;
    }
};

int onNotificationClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& notice = *static_cast<Notice*>(userdata);
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (notice.isFromServer(message) && sd_bus_message_read(message, "uu", &id, &reason) >= 0 &&
        id == notice.id && !notice.outcome) {
        notice.outcome = Outcome::closed;
    }
    return 0;
}

int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& notice = *static_cast<Notice*>(userdata);
    std::uint32_t id = 0;
    const char* key = nullptr;
    if (notice.isFromServer(message) && sd_bus_message_read(message, "us", &id, &key) >= 0 &&
        id == notice.id && key != nullptr && key == NotifyAction::key && !notice.outcome) {
        notice.outcome = Outcome::cancelled;
    }
    return 0;
}

// The server's connection left the bus: whatever it showed is gone with it.
int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& notice = *static_cast<Notice*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!notice.server.empty() &&
        sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && name != nullptr &&
        notice.server == name && newOwner != nullptr && newOwner[0] == '\0' && !notice.outcome) {
        notice.outcome = Outcome::serverGone;
    }
    return 0;
}

bool serverSupportsBodyMarkup(sd_bus_message* capabilities) {
    if (sd_bus_message_enter_container(capabilities, SD_BUS_TYPE_ARRAY, "s") < 0) {
        return false;
    }
    const char* capability = nullptr;
    while (sd_bus_message_read_basic(capabilities, SD_BUS_TYPE_STRING, &capability) > 0) {
        if (std::strcmp(capability, "body-markup") == 0) {
            return true;
        }
    }
    return false;
}

// Appends the arguments of Notify (susssasa{sv}i).
int appendNotifyArguments(sd_bus_message* call, const NotifyRequest& request,
                          const std::string& body) {
    int r = sd_bus_message_append(call, "susss", applicationName, request.replaces.value_or(0), "",
                                  request.title.c_str(), body.c_str());
    if (r < 0) {
        return r;
    }
    if (request.kind == NotifyRequest::Kind::message) {
        // Nothing to choose, shown as any other message, for as long as the server shows those.
        if ((r = sd_bus_message_append(call, "as", 0)) < 0) {
            return r;
        }
        if ((r = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", urgencyNormal)) < 0) {
            return r;
        }
        return sd_bus_message_append(call, "i", serverDecidesExpiry);
    }
    const std::string actionKey(NotifyAction::key);
    const std::string actionLabel(NotifyAction::label);
    if ((r = sd_bus_message_append(call, "as", 2, actionKey.c_str(), actionLabel.c_str())) < 0) {
        return r;
    }
    if ((r = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", urgencyCritical)) < 0) {
        return r;
    }
    // The notice never expires by itself; the time limit, if any, is the helper's own.
    return sd_bus_message_append(call, "i", neverExpires);
}

void closeNotice(sd_bus* bus, std::uint32_t id) {
    SdBusError error;
    // A notice that is gone already is no failure.
    sd_bus_call_method(bus, serverName, serverPath, serverInterface, "CloseNotification",
                       error.get(), nullptr, "u", id);
}

// Milliseconds until sd-bus wants to run again (its deadlines are on CLOCK_MONOTONIC), -1 for
// none.
int busTimeoutMilliseconds(sd_bus* bus) {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
    if (until <= nowUsec) {
        return 0;
    }
    return static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1'000, INT32_MAX));
}

enum class WaitEnd { outcome, timeLimit, busLost };

WaitEnd waitForNotice(sd_bus* bus, Notice& notice, const BootClockTimer& timeLimit) {
    while (true) {
        int r = 0;
        do {
            r = sd_bus_process(bus, nullptr);
        } while (r > 0 && !notice.outcome);
        if (notice.outcome) {
            return WaitEnd::outcome;
        }
        if (r < 0) {
            writeMessage("Lost the session bus: " + errnoText(-r));
            return WaitEnd::busLost;
        }
        pollfd waits[2] = {
            {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
            {timeLimit.fd(), POLLIN, 0}, // -1 (no limit) is left out by poll
        };
        const int ready = ::poll(waits, 2, busTimeoutMilliseconds(bus));
        if (ready < 0 && errno != EINTR) {
            writeMessage("Notification wait failed: " + errnoText(errno));
            return WaitEnd::busLost;
        }
        if (ready > 0 && waits[1].revents != 0) {
            return WaitEnd::timeLimit;
        }
    }
}

} // namespace

std::string escapeBodyMarkup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

int runNotify(const NotifyRequest& request, Clocks& clocks, const std::string& sessionBusAddress) {
    // The ID goes to whoever reads standard output; one who stopped reading must not end the
    // helper while its notice is up.
    ::signal(SIGPIPE, SIG_IGN);

    auto connected = connectBus(BusKind::session, sessionBusAddress);
    if (!connected) {
        writeMessage("Failed to connect to session bus: " + connected.error());
        return HelperExitStatus::notifyUnavailable;
    }
    sd_bus* bus = connected->get();
    sd_bus_set_method_call_timeout(bus, callTimeoutUsec);

    // Subscribed before the notice exists, so that nothing the server says about it is missed.
    Notice notice;
    std::vector<SdBusSlotPtr> subscriptions;
    const struct {
        const char* sender;
        const char* path;
        const char* interface;
        const char* member;
        sd_bus_message_handler_t handler;
    } signals[] = {
        {nullptr, serverPath, serverInterface, "NotificationClosed", onNotificationClosed},
        {nullptr, serverPath, serverInterface, "ActionInvoked", onActionInvoked},
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "NameOwnerChanged", onNameOwnerChanged},
    };
    for (const auto& s : signals) {
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_match_signal(bus, &slot, s.sender, s.path, s.interface, s.member,
                                          s.handler, &notice);
        if (r < 0) {
            writeMessage("Failed to subscribe to the notification server: " + errnoText(-r));
            return HelperExitStatus::failure;
        }
        subscriptions.emplace_back(slot);
    }

    SdBusError capabilitiesError;
    sd_bus_message* rawCapabilities = nullptr;
    const int asked =
        sd_bus_call_method(bus, serverName, serverPath, serverInterface, "GetCapabilities",
                           capabilitiesError.get(), &rawCapabilities, "");
    SdBusMessagePtr capabilities(rawCapabilities);
    if (asked < 0) {
        writeMessage("No notification server on the session bus: " +
                     capabilitiesError.describe(asked));
        return HelperExitStatus::notifyUnavailable;
    }
    const std::string body = serverSupportsBodyMarkup(capabilities.get())
                                 ? escapeBodyMarkup(request.body)
                                 : request.body;

    sd_bus_message* rawCall = nullptr;
    int r = sd_bus_message_new_method_call(bus, &rawCall, serverName, serverPath, serverInterface,
                                           "Notify");
    SdBusMessagePtr call(rawCall);
    if (r >= 0) {
        r = appendNotifyArguments(call.get(), request, body);
    }
    SdBusError notifyError;
    sd_bus_message* rawReply = nullptr;
    if (r >= 0) {
        r = sd_bus_call(bus, call.get(), 0, notifyError.get(), &rawReply);
    }
    SdBusMessagePtr reply(rawReply);
    if (r >= 0) {
        r = sd_bus_message_read(reply.get(), "u", &notice.id);
    }
    if (r < 0) {
        writeMessage("Failed to show notification: " + notifyError.describe(r));
        return HelperExitStatus::failure;
    }
    if (const char* server = sd_bus_message_get_sender(reply.get()); server != nullptr) {
        notice.server = server;
    }

    writeOutput(std::to_string(notice.id));
    if (request.kind == NotifyRequest::Kind::message) {
        return HelperExitStatus::success; // shown; what becomes of it is the server's business
    }

    auto timeLimit = BootClockTimer::start(clocks, request.timeoutSeconds);
    if (!timeLimit) {
        writeMessage("Failed to start the notification time limit: " + timeLimit.error().message());
        closeNotice(bus, notice.id);
        return HelperExitStatus::failure;
    }

    switch (waitForNotice(bus, notice, *timeLimit)) {
    case WaitEnd::outcome:
        if (*notice.outcome == Outcome::cancelled) {
            // Servers close a notice whose action was chosen; one that keeps it is told to.
            closeNotice(bus, notice.id);
            return HelperExitStatus::notifyCancelled;
        }
        return HelperExitStatus::success;
    case WaitEnd::timeLimit:
        closeNotice(bus, notice.id);
        return HelperExitStatus::success;
    case WaitEnd::busLost:
        return HelperExitStatus::failure;
    }
    return HelperExitStatus::failure;
}

} // namespace orv::helper
