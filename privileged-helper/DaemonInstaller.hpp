// Installing the daemon from a bundle and removing it again.
//
// The bundle is a directory laid out like an application bundle; its payload,
// <bundle>/Contents/Resources/ServerBinaries, holds orv-daemon, orv-helper,
// Frameworks/OrvaneShared.framework, the daemon's job description (its systemd unit on Linux)
// and MediaRemoteAdapter. Installing replaces the install directory with copies of them,
// creates the log and configuration directories, puts the job description where the service
// manager reads it and starts the job; removing stops the job and deletes its description and
// the install directory (the log and configuration directories, and the password file, stay).
// What is installed runs as root: the bundle is read through a BundleReader, which refuses
// anything that somebody other than root could have written or could still change.
#pragma once

#include "HelperError.hpp"
#include "HelperIdentifiers.hpp"
#include "ServiceManager.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace orv::privileged {

// Where the installer works. The defaults are the product's locations; nothing else is
// configurable.
struct InstallLocations {
    std::filesystem::path installDirectory;
    std::filesystem::path jobDescriptionDirectory;
    std::filesystem::path logsDirectory;
    std::filesystem::path appSupportDirectory;
    std::string jobDescriptionName;

    static InstallLocations of(const HelperLayout& layout);
};

class DaemonInstaller {
public:
    // `bundleOwner` is who must own the bundle: root, except in tests that run without it.
    DaemonInstaller(InstallLocations locations, std::unique_ptr<ServiceManager> serviceManager,
                    uid_t bundleOwner = 0);

    // `appBundlePath` must be absolute. A missing item (code missingResource, "Missing bundled
    // resource: NAME") or an untrusted one (missingResource naming its path) fails before
    // anything changes. Otherwise the first failing step ends the operation with its error;
    // nothing done before it is undone.
    HelperResult performInstall(const std::string& appBundlePath);
    HelperResult performUninstall();

private:
    HelperResult installLocked(const std::filesystem::path& bundle);
    HelperResult uninstallLocked();
    HelperResult unloadIfKnown();

    InstallLocations locations_;
    std::unique_ptr<ServiceManager> serviceManager_;
    uid_t bundleOwner_;
    // Install and uninstall of different connections run one after another, so that two of
    // them never interleave their removals and copies in the same directories.
    std::mutex operationLock_;
};

} // namespace orv::privileged
