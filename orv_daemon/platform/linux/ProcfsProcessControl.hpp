#pragma once

#include "platform/ProcessControl.hpp"

#include <filesystem>

namespace orv::platform {

// kill(2), and the mask of caught signals ("SigCgt") in /proc/PID/status.
class ProcfsProcessControl final : public ProcessControl {
public:
    explicit ProcfsProcessControl(std::filesystem::path procRoot = "/proc");

    void sendSignal(pid_t pid, int signal) const override;
    std::optional<bool> catchesSignal(pid_t pid, int signal) const override;

private:
    std::filesystem::path procRoot_;
};

} // namespace orv::platform
