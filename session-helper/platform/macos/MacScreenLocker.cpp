#include "platform/macos/MacScreenLocker.hpp"

#include "platform/Messages.hpp"
#include "platform/ProcessRunner.hpp"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>

namespace orv::helper {

MacScreenLocker::MacScreenLocker() : MacScreenLocker(Paths{}) {}

MacScreenLocker::MacScreenLocker(Paths paths) : paths_(std::move(paths)) {}

bool MacScreenLocker::lockScreen() {
    return lockWithLoginFramework() || lockWithCgSession() || lockWithKeystroke();
}

bool MacScreenLocker::lockWithLoginFramework() {
    void* library = ::dlopen(paths_.loginFramework.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        writeMessage("Failed to dlopen login.framework");
        return false;
    }
    void* symbol = ::dlsym(library, "SACLockScreenImmediate");
    if (symbol == nullptr) {
        writeMessage("SACLockScreenImmediate symbol not found");
        ::dlclose(library);
        return false;
    }
    using LockFunction = std::int32_t (*)();
    LockFunction lockNow = nullptr;
    static_assert(sizeof lockNow == sizeof symbol);
    std::memcpy(&lockNow, &symbol, sizeof lockNow);
    const std::int32_t result = lockNow();
    ::dlclose(library);
    // A non-zero result moves on to the next method without a message.
    return result == 0;
}

bool MacScreenLocker::lockWithCgSession() {
    if (!isExecutableFile(paths_.cgSession)) {
        return false;
    }
    return runProgram(paths_.cgSession, {"-suspend"}) == 0;
}

bool MacScreenLocker::lockWithKeystroke() {
    if (!isExecutableFile(paths_.osascript)) {
        return false;
    }
    return runProgram(paths_.osascript, {"-e", lockKeystrokeScript}) == 0;
}

} // namespace orv::helper
