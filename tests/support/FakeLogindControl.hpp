#pragma once

// Drives the seat and sessions of the fake logind (tests/helper/fake_logind.py) through its
// test interface, as the login manager and the user's desktop would change them: somebody
// shown at seat0, nobody, a lock or idle hint set, a session ended. Each call waits for the
// fake's answer, so the signals it emits are on the bus when it returns. Programs that use it
// link libsystemd.

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace orv::test {

class FakeLogindControl {
public:
    explicit FakeLogindControl(const std::string& busAddress) {
        sd_bus* raw = nullptr;
        int r = sd_bus_new(&raw);
        bus_.reset(raw);
        if (r >= 0)
            r = sd_bus_set_address(raw, busAddress.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0)
            r = sd_bus_start(raw);
        if (r < 0)
            throw std::runtime_error("cannot reach the fake logind's bus: " +
                                     std::string(std::strerror(-r)));
    }

    // That session (made or updated) becomes seat0's active one.
    void showSession(const std::string& id, uid_t uid, const std::string& user,
                     const std::string& sessionClass = "user", const std::string& type = "wayland",
                     const std::string& desktop = "") {
        call("ShowSession", "sussss", id.c_str(), static_cast<std::uint32_t>(uid), user.c_str(),
             sessionClass.c_str(), type.c_str(), desktop.c_str());
    }
    void showNobody() { call("ShowNobody", ""); }
    void setLockedHint(const std::string& id, bool locked) {
        call("SetLockedHint", "sb", id.c_str(), static_cast<int>(locked));
    }
    // The idle hint, changed `secondsAgo`.
    void setIdle(const std::string& id, bool idle, double secondsAgo = 0) {
        call("SetIdle", "sbd", id.c_str(), static_cast<int>(idle), secondsAgo);
    }
    void removeSession(const std::string& id) { call("RemoveSession", "s", id.c_str()); }

private:
    struct BusUnref {
        void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
    };

    template <class... Arguments>
    void call(const char* method, const char* signature, Arguments... arguments) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_.get(), "org.freedesktop.login1",
                                         "/org/freedesktop/login1", "org.orvane.test.FakeLogind",
                                         method, &error, &reply, signature, arguments...);
        sd_bus_message_unref(reply);
        const std::string why = error.message != nullptr ? error.message : std::strerror(-r);
        sd_bus_error_free(&error);
        if (r < 0)
            throw std::runtime_error(std::string("fake logind ") + method + " failed: " + why);
    }

    std::unique_ptr<sd_bus, BusUnref> bus_;
};

} // namespace orv::test
