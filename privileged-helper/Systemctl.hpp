// systemd through systemctl: the daemon's job is its unit.
#pragma once

#include "ServiceManager.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orv::privileged {

class Systemctl final : public ServiceManager {
public:
    Systemctl(std::string program, std::string unitName);

    // "show --property=LoadState --property=ActiveState UNIT": a program that cannot run, a
    // non-zero exit status, output that is not UTF-8 or LoadState "not-found" answer notLoaded;
    // an active, activating, reloading or deactivating unit is running.
    DaemonState daemonState() const override;
    // "disable --now UNIT"
    HelperResult unload() const override;
    // "daemon-reload", then "enable --now UNIT" (the description is already in systemd's
    // unit directory).
    HelperResult load(const std::filesystem::path& installedDescription) const override;
    // "daemon-reload": a loaded unit whose file is gone would otherwise stay known.
    HelperResult forgetRemoved() const override;

    static DaemonState parseShowOutput(std::string_view output);

private:
    HelperResult run(const std::vector<std::string>& arguments) const;

    std::string program_;
    std::string unitName_;
};

} // namespace orv::privileged
