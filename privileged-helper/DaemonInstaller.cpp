#include "DaemonInstaller.hpp"

#include "FileOperations.hpp"
#include "HelperIdentifiers.hpp"

#include <array>

namespace orv::privileged {

namespace fs = std::filesystem;

namespace {

constexpr mode_t installedMode = 0755;

HelperResult installItem(const fs::path& source, const fs::path& destination) {
    if (files::isPresent(destination)) {
        if (auto removed = files::removeItem(destination); !removed) {
            return removed;
        }
    }
    if (auto copied = files::copyItem(source, destination); !copied) {
        return copied;
    }
    return files::setPermissions(destination, installedMode);
}

} // namespace

InstallLocations InstallLocations::product() {
    return InstallLocations{
        .installDirectory = fs::path(LaunchdIdentifiers::installDirectory),
        .unitDirectory = fs::path(LaunchdIdentifiers::launchDaemonsDirectory),
        .logsDirectory = fs::path(Paths::logsDirectory),
        .appSupportDirectory = fs::path(Paths::appSupportDirectory),
        .unitName = std::string(AppBundleResources::daemonUnitName),
    };
}

DaemonInstaller::DaemonInstaller(InstallLocations locations, Systemctl systemctl)
    : locations_(std::move(locations)), systemctl_(std::move(systemctl)) {}

HelperResult DaemonInstaller::performInstall(const std::string& appBundlePath) {
    const fs::path bundle(appBundlePath);
    if (appBundlePath.empty() || !bundle.is_absolute()) {
        return std::unexpected(
            makeHelperError(HelperErrorCode::installFailed,
                            "The app bundle path must be absolute: \"" + appBundlePath + "\""));
    }
    std::lock_guard guard(operationLock_);
    return installLocked(bundle);
}

HelperResult DaemonInstaller::performUninstall() {
    std::lock_guard guard(operationLock_);
    return uninstallLocked();
}

HelperResult DaemonInstaller::unloadIfKnown() {
    const DaemonState state = systemctl_.daemonState(locations_.unitName);
    if (state == DaemonState::running || state == DaemonState::loaded) {
        return systemctl_.run({"disable", "--now", locations_.unitName});
    }
    return {};
}

HelperResult DaemonInstaller::installLocked(const fs::path& bundle) {
    const fs::path payload =
        bundle / "Contents" / "Resources" / AppBundleResources::serverBinariesDirectory;
    const fs::path daemon = payload / LaunchdIdentifiers::daemonBinaryName;
    const fs::path helper = payload / LaunchdIdentifiers::helperBinaryName;
    const fs::path framework = payload / "Frameworks" / "OrvaneShared.framework";
    const fs::path unit = payload / locations_.unitName;
    const fs::path adapter = payload / "MediaRemoteAdapter";

    // 1. Every item must be there before anything changes.
    for (const fs::path& item : std::array{daemon, helper, framework, unit, adapter}) {
        if (!files::exists(item)) {
            return std::unexpected(
                makeHelperError(HelperErrorCode::missingResource,
                                "Missing bundled resource: " + item.filename().string()));
        }
    }

    const fs::path& install = locations_.installDirectory;
    // 2. A directory that cannot be created ends the install before the daemon is touched.
    if (auto created = files::createDirectories(install / "Frameworks"); !created) {
        return created;
    }
    // 3. Stop and disable the daemon that runs now.
    if (auto unloaded = unloadIfKnown(); !unloaded) {
        return unloaded;
    }
    // 4.-5. A fresh install directory: nothing of an older install survives.
    if (auto removed = files::removeItem(install); !removed) {
        return removed;
    }
    if (auto created = files::createDirectories(install); !created) {
        return created;
    }
    if (auto created = files::createDirectories(install / "Frameworks"); !created) {
        return created;
    }
    // 6.-9. The payload.
    const std::array copies{
        std::pair{daemon, install / LaunchdIdentifiers::daemonBinaryName},
        std::pair{helper, install / LaunchdIdentifiers::helperBinaryName},
        std::pair{framework, install / "Frameworks" / "OrvaneShared.framework"},
        std::pair{adapter, install / "MediaRemoteAdapter"},
    };
    for (const auto& [source, destination] : copies) {
        if (auto installed = installItem(source, destination); !installed) {
            return installed;
        }
    }
    // 10.-11. The daemon's own directories.
    if (auto created = files::createDirectories(locations_.logsDirectory); !created) {
        return created;
    }
    if (auto created = files::createDirectories(locations_.appSupportDirectory); !created) {
        return created;
    }
    // 12. The unit, copied as it is.
    const fs::path installedUnit = locations_.unitDirectory / locations_.unitName;
    if (files::isPresent(installedUnit)) {
        if (auto removed = files::removeItem(installedUnit); !removed) {
            return removed;
        }
    }
    if (auto copied = files::copyItem(unit, installedUnit); !copied) {
        return copied;
    }
    // 13. Load and start it.
    if (auto reloaded = systemctl_.run({"daemon-reload"}); !reloaded) {
        return reloaded;
    }
    return systemctl_.run({"enable", "--now", locations_.unitName});
}

HelperResult DaemonInstaller::uninstallLocked() {
    if (auto unloaded = unloadIfKnown(); !unloaded) {
        return unloaded;
    }
    const fs::path installedUnit = locations_.unitDirectory / locations_.unitName;
    if (files::isPresent(installedUnit)) {
        if (auto removed = files::removeItem(installedUnit); !removed) {
            return removed;
        }
        // systemd keeps a unit it has loaded until told to read the unit files again; without
        // this a failed or stale unit would still be "known" and a later uninstall would try to
        // disable a unit whose file is gone.
        if (auto reloaded = systemctl_.run({"daemon-reload"}); !reloaded) {
            return reloaded;
        }
    }
    if (files::isPresent(locations_.installDirectory)) {
        if (auto removed = files::removeItem(locations_.installDirectory); !removed) {
            return removed;
        }
    }
    return {};
}

} // namespace orv::privileged
