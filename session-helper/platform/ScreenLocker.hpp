#pragma once

namespace orv::helper {

// Locks the current graphical session at once. Each implementation tries its
// methods in a fixed order and stops at the first that reports success; the
// failures it meets are written to standard error.
class ScreenLocker {
public:
    virtual ~ScreenLocker() = default;

    // True when one of the methods locked the screen.
    virtual bool lockScreen() = 0;
};

} // namespace orv::helper
