#include "platform/linux/ProcfsProcessControl.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <signal.h>

namespace orv::platform {

ProcfsProcessControl::ProcfsProcessControl(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {}

void ProcfsProcessControl::sendSignal(pid_t pid, int signal) const {
    ::kill(pid, signal);
}

std::optional<bool> ProcfsProcessControl::catchesSignal(pid_t pid, int signal) const {
    if (pid <= 0 || signal < 1 || signal > 64)
        return std::nullopt;
    std::ifstream status(procRoot_ / std::to_string(pid) / "status");
    constexpr std::string_view label = "SigCgt:";
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(label))
            continue;
        std::string_view mask(line);
        mask.remove_prefix(label.size());
        while (!mask.empty() && (mask.front() == ' ' || mask.front() == '\t'))
            mask.remove_prefix(1);
        std::uint64_t bits = 0;
        const auto [end, error] = std::from_chars(mask.data(), mask.data() + mask.size(), bits, 16);
        if (error != std::errc() || end == mask.data())
            return std::nullopt;
        return ((bits >> (signal - 1)) & 1U) != 0;
    }
    return std::nullopt;
}

} // namespace orv::platform
