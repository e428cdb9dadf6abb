/*
 * Installs the daemon from a bundle and removes it again, with each operation run in full under
 * operationLock_. An install opens the bundle through BundleReader. It first requires all five
 * payload items to be present, then requires each to pass check, and changes nothing before both
 * have succeeded. It then unloads the running job, rebuilds the install directory from copies of
 * the payload, creates the daemon's directories, replaces the job description and loads it. An
 * uninstall unloads the job, deletes the description, asks the service manager to forget it, and
 * then deletes the install directory.
 */
#include "DaemonInstaller.hpp"

#include "BundleReader.hpp"
#include "FileOperations.hpp"

#include <array>

namespace orv::privileged {

namespace fs = std::filesystem;

namespace {

// Set by installItem on each copied payload item; the job description does not get it and keeps
// the bits that copy gives it.
constexpr mode_t installedMode = 0755;

// One item of the payload and its kind.
struct BundleItem {
    fs::path path; // relative to the bundle
    ItemKind kind;
};

// An old destination is removed first, because BundleReader::copy needs a destination that does
// not exist.
HelperResult installItem(const BundleReader& bundle, const BundleItem& source,
                         const fs::path& destination) {
    if (files::isPresent(destination)) {
        if (auto removed = files::removeItem(destination); !removed) {
            return removed;
        }
    }
    if (auto copied = bundle.copy(source.path, source.kind, destination); !copied) {
        return copied;
    }
    return files::setPermissions(destination, installedMode);
}

} // namespace

InstallLocations InstallLocations::of(const HelperLayout& layout) {
    return InstallLocations{
        .installDirectory = fs::path(layout.installDirectory),
        .jobDescriptionDirectory = fs::path(layout.jobDescriptionDirectory),
        .logsDirectory = fs::path(layout.logsDirectory),
        .appSupportDirectory = fs::path(layout.appSupportDirectory),
        .jobDescriptionName = std::string(layout.jobDescriptionName),
    };
}

DaemonInstaller::DaemonInstaller(InstallLocations locations,
                                 std::unique_ptr<ServiceManager> serviceManager, uid_t bundleOwner)
    : locations_(std::move(locations)), serviceManager_(std::move(serviceManager)),
      bundleOwner_(bundleOwner) {}

HelperResult DaemonInstaller::performInstall(const std::string& appBundlePath) {
    const fs::path bundle(appBundlePath);
    // A relative path such as "Apps/Orvane.app" fails with installFailed before any lock is taken.
    if (appBundlePath.empty() || !bundle.is_absolute()) {
        return std::unexpected(
            makeHelperError(HelperErrorCode::installFailed,
                            "The app bundle path must be absolute: \"" + appBundlePath + "\""));
    }
    if (appBundlePath.find('\0') != std::string::npos) {
        // JSON may carry one; the file system would cut the path there.
        return std::unexpected(makeHelperError(HelperErrorCode::installFailed,
                                               "The app bundle path holds a NUL character"));
    }
    // The lock is held through every step, from opening the bundle to loading the job.
    std::lock_guard guard(operationLock_);
    return installLocked(bundle);
}

HelperResult DaemonInstaller::performUninstall() {
    std::lock_guard guard(operationLock_);
    return uninstallLocked();
}

HelperResult DaemonInstaller::unloadIfKnown() {
    // Only a running or loaded job is unloaded; in any other state the unload is skipped and the
    // call succeeds.
    const DaemonState state = serviceManager_->daemonState();
    if (state == DaemonState::running || state == DaemonState::loaded) {
        return serviceManager_->unload();
    }
    return {};
}

HelperResult DaemonInstaller::installLocked(const fs::path& bundlePath) {
    auto opened = BundleReader::open(bundlePath, bundleOwner_);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const BundleReader& bundle = *opened;
    const fs::path payload =
        fs::path("Contents") / "Resources" / AppBundleResources::serverBinariesDirectory;
    const BundleItem daemon{payload / LaunchdIdentifiers::daemonBinaryName, ItemKind::file};
    const BundleItem helper{payload / LaunchdIdentifiers::helperBinaryName, ItemKind::file};
    const BundleItem framework{payload / "Frameworks" / "OrvaneShared.framework",
                               ItemKind::directory};
    const BundleItem jobDescription{payload / locations_.jobDescriptionName, ItemKind::file};
    const BundleItem adapter{payload / "MediaRemoteAdapter", ItemKind::directory};
    const std::array items{daemon, helper, framework, jobDescription, adapter};

    // 1. Every item must be there, and be root's alone, before anything changes.
    for (const BundleItem& item : items) {
        // All presence checks run before any trust check, so an absent MediaRemoteAdapter gives
        // "Missing bundled resource: MediaRemoteAdapter" even if another item would be refused as
        // untrusted.
        if (!bundle.has(item.path)) {
            return std::unexpected(
                makeHelperError(HelperErrorCode::missingResource,
                                "Missing bundled resource: " + item.path.filename().string()));
        }
    }
    for (const BundleItem& item : items) {
        if (auto checked = bundle.check(item.path, item.kind); !checked) {
            return checked;
        }
    }

    const fs::path& install = locations_.installDirectory;
    // 2. A directory that cannot be created ends the install before the daemon is touched.
    if (auto created = files::createDirectories(install / "Frameworks"); !created) {
        return created;
    }
    // 3. Stop and unload the daemon that runs now.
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
    // Copies run in the order of the array. A failure leaves the job unloaded and the earlier
    // copies in place.
    for (const auto& [source, destination] : copies) {
        if (auto installed = installItem(bundle, source, destination); !installed) {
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
    // 12. The job description, copied as it is.
    const fs::path installedDescription =
        locations_.jobDescriptionDirectory / locations_.jobDescriptionName;
    // The old description is removed because copy refuses an existing destination.
    if (files::isPresent(installedDescription)) {
        if (auto removed = files::removeItem(installedDescription); !removed) {
            return removed;
        }
    }
    // The description is taken from the checked bundle item, not from the install directory, and
    // no installedMode is applied to it.
    if (auto copied = bundle.copy(jobDescription.path, jobDescription.kind, installedDescription);
        !copied) {
        return copied;
    }
    // 13. Load and start it.
    return serviceManager_->load(installedDescription);
}

HelperResult DaemonInstaller::uninstallLocked() {
    // The job is stopped before its files are removed.
    if (auto unloaded = unloadIfKnown(); !unloaded) {
        return unloaded;
    }
    const fs::path installedDescription =
        locations_.jobDescriptionDirectory / locations_.jobDescriptionName;
    if (files::isPresent(installedDescription)) {
        if (auto removed = files::removeItem(installedDescription); !removed) {
            return removed;
        }
        // systemd keeps a unit it has loaded until told to read the unit files again; without
        // this a failed or stale unit would still be known and a later uninstall would try to
        // unload a job whose description is gone.
        if (auto forgotten = serviceManager_->forgetRemoved(); !forgotten) {
            return forgotten;
        }
    }
    // A missing install directory is not an error, so an uninstall can run again after a partial
    // one.
    if (files::isPresent(locations_.installDirectory)) {
        if (auto removed = files::removeItem(locations_.installDirectory); !removed) {
            return removed;
        }
    }
    return {};
}

} // namespace orv::privileged
