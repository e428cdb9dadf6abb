#pragma once

namespace orv::helper {

// The two keep-awake assertions of `keepawake start`: one keeps the display
// from idling off, one keeps the system from idle sleep. They hold for as long
// as they are not released (or the process lives).
class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;

    // Creates the assertions; both creations are attempted even when the
    // first fails. True when they keep the computer awake (whether that takes
    // both is the implementation's to say). Failure details may be written to
    // standard error.
    virtual bool create() = 0;

    // Releases whatever create() took. Safe to call more than once.
    virtual void release() = 0;
};

} // namespace orv::helper
