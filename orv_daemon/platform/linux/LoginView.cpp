#include "platform/linux/LoginView.hpp"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>

namespace orv::platform {

namespace {

// Takes a string sd-login allocated; empty when the call failed.
std::string taken(int result, char* text) {
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (result < 0 || text == nullptr)
        return {};
    return std::string(text);
}

} // namespace

std::optional<LoginSession> SdLoginView::activeSession(std::string_view seat) const {
    const std::string seatName(seat);
    char* id = nullptr;
    uid_t uid = 0;
    const int found = sd_seat_get_active(seatName.c_str(), &id, &uid);
    LoginSession session{.id = taken(found, id), .uid = uid};
    if (found < 0 || session.id.empty())
        return std::nullopt;

    char* text = nullptr;
    int result = sd_session_get_class(session.id.c_str(), &text);
    session.sessionClass = taken(result, text);
    text = nullptr;
    result = sd_session_get_type(session.id.c_str(), &text);
    session.type = taken(result, text);
    text = nullptr;
    result = sd_session_get_display(session.id.c_str(), &text);
    session.display = taken(result, text);
    return session;
}

} // namespace orv::platform
