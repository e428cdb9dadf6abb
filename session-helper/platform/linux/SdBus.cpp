#include "platform/linux/SdBus.hpp"

#include "platform/Messages.hpp"

namespace orv::helper {

std::string SdBusError::describe(int result) const {
    if (sd_bus_error_is_set(&error_)) {
        if (error_.message != nullptr && error_.message[0] != '\0') {
            return error_.message;
        }
        return error_.name;
    }
    return errnoText(result < 0 ? -result : result);
}

std::expected<SdBusPtr, std::string> connectBus(BusKind kind, const std::string& address) {
    sd_bus* raw = nullptr;
    int result = 0;
    if (address.empty()) {
        result = kind == BusKind::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
        if (result < 0) {
            return std::unexpected(errnoText(-result));
        }
        return SdBusPtr(raw);
    }

    result = sd_bus_new(&raw);
    if (result < 0) {
        return std::unexpected(errnoText(-result));
    }
    SdBusPtr bus(raw);
    if ((result = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
        (result = sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
        (result = sd_bus_negotiate_fds(bus.get(), 1)) < 0 ||
        (result = sd_bus_start(bus.get())) < 0) {
        return std::unexpected(errnoText(-result));
    }
    return bus;
}

} // namespace orv::helper
