#pragma once

#include "platform/ScreenLocker.hpp"

#include <string>

namespace orv::helper {

// Locks the screen on macOS, trying in order:
//  1. the private login framework's SACLockScreenImmediate (0 = locked);
//  2. the fast user switching tool CGSession with "-suspend";
//  3. the lock-screen shortcut Control-Command-Q sent through osascript.
// The paths are constructor arguments so the class runs against fakes.
class MacScreenLocker final : public ScreenLocker {
public:
    struct Paths {
        std::string loginFramework =
            "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
        std::string cgSession =
            "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";
        std::string osascript = "/usr/bin/osascript";
    };

    static constexpr const char* lockKeystrokeScript =
        "tell application \"System Events\" to keystroke \"q\" using {control down, command down}";

    MacScreenLocker();
    explicit MacScreenLocker(Paths paths);

    bool lockScreen() override;

private:
    bool lockWithLoginFramework();
    bool lockWithCgSession();
    bool lockWithKeystroke();

    Paths paths_;
};

} // namespace orv::helper
