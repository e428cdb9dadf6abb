#include "platform/InhibitorQuery.hpp"

namespace orv::platform {

bool Inhibitor::blocks(std::string_view lock) const {
    if (mode != "block")
        return false;
    std::string_view rest = what;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == lock)
            return true;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

} // namespace orv::platform
