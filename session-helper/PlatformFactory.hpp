#pragma once

#include "platform/PowerAssertions.hpp"
#include "platform/ScreenLocker.hpp"

#include <memory>

namespace orv::helper {

// The forms of the platform facilities for the OS this build targets.
std::unique_ptr<ScreenLocker> makeScreenLocker();
std::unique_ptr<PowerAssertions> makePowerAssertions();

} // namespace orv::helper
