#pragma once

#include "platform/ProcessLauncher.hpp"
#include "platform/ServicesLoop.hpp"

namespace orv::platform {

// ProcessLauncher on posix_spawn and pidfds: a child's pidfd becomes readable when it ends and
// is waited for on the services loop together with its captured pipes; the child is then
// reaped with waitid(P_PIDFD).
class SpawnProcessLauncher final : public ProcessLauncher {
public:
    explicit SpawnProcessLauncher(ServicesLoop& loop) : loop_(loop) {}

    void start(ProcessRequest request, Started started, Completion completion) override;
    std::expected<std::unique_ptr<ProcessWatch>, std::error_code>
    watchExit(pid_t pid, std::function<void()> onExit) override;

private:
    ServicesLoop& loop_;
};

} // namespace orv::platform
