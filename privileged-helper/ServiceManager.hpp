// The system's service manager as the installer needs it: is the daemon's job known and
// running, stop and unload it, load and start it. systemd (Systemctl) on Linux, launchd
// (Launchctl) on macOS; both drive the manager only through its command-line tool, and a
// failing command gives code launchctlFailed with the tool's own error text.
#pragma once

#include "HelperError.hpp"

#include <filesystem>

namespace orv::privileged {

enum class DaemonState {
    notLoaded, // the manager does not know the job, or the question could not be answered
    loaded,    // known but not running
    running,   // known and running
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Never fails: any failure to find out answers notLoaded.
    virtual DaemonState daemonState() const = 0;
    // Stops the daemon's job and unloads it.
    virtual HelperResult unload() const = 0;
    // Loads the job from its installed description and starts it.
    virtual HelperResult load(const std::filesystem::path& installedDescription) const = 0;
    // After the job's description was deleted: lets the manager forget it.
    virtual HelperResult forgetRemoved() const = 0;
};

} // namespace orv::privileged
