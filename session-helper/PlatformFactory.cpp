#include "PlatformFactory.hpp"

#include "platform/linux/LinuxScreenLocker.hpp"
#include "platform/linux/LogindPowerAssertions.hpp"
#include "platform/macos/MacScreenLocker.hpp"

namespace orv::helper {

std::unique_ptr<ScreenLocker> makeScreenLocker() {
#if ORV_HELPER_LOCK_FORM_MACOS
    return std::make_unique<MacScreenLocker>();
#else
    return std::make_unique<LinuxScreenLocker>();
#endif
}

std::unique_ptr<PowerAssertions> makePowerAssertions() {
    return std::make_unique<LogindPowerAssertions>();
}

} // namespace orv::helper
