// SIGHUP, the signal daemons commonly take as "reload your configuration": instead of ending
// the process (its default action), it runs a callback on the services loop.
#pragma once

#include "platform/SerialQueue.hpp"

#include <functional>
#include <memory>

namespace orv {

class ReloadSignal {
public:
    // Starts watching SIGHUP at once; `onSignal` runs on `loop`, once per delivery.
    ReloadSignal(platform::ServicesLoop& loop, std::function<void()> onSignal);
    ~ReloadSignal();

    ReloadSignal(const ReloadSignal&) = delete;
    ReloadSignal& operator=(const ReloadSignal&) = delete;

    // Stops watching; from then on SIGHUP is ignored (it never ends the process). Idempotent.
    void stop();

private:
    struct State;
    platform::SerialQueue queue_;
    std::shared_ptr<State> state_;
};

} // namespace orv
