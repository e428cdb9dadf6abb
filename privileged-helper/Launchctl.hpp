// launchd through /bin/launchctl: the daemon's job is addressed as "system/" + its label. The
// form a macOS build of the helper uses.
#pragma once

#include "ServiceManager.hpp"

#include <string>
#include <string_view>

namespace orv::privileged {

class Launchctl final : public ServiceManager {
public:
    Launchctl(std::string program, std::string label);

    // "print system/LABEL": a failure or output that is not UTF-8 answers notLoaded; output
    // that contains "state = running" anywhere is running; any other output loaded.
    DaemonState daemonState() const override;
    // "bootout system/LABEL"
    HelperResult unload() const override;
    // "bootstrap system PATH"
    HelperResult load(const std::filesystem::path& installedDescription) const override;
    // launchd forgets a job when it is booted out; nothing to do.
    HelperResult forgetRemoved() const override;

    static DaemonState parsePrintOutput(std::string_view output);

private:
    std::string program_;
    std::string target_;
};

} // namespace orv::privileged
