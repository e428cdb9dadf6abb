// Polling for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orv::test {

// Polls `condition` every `interval` until it holds (true) or `timeout` has passed; then it is
// asked once more. Callers pass generous timeouts: the machine may be small and busy.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace orv::test
