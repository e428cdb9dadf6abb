// Fixed names of the product and the places on disk that more than one program uses.
//
// The values that depend on the operating system (configuration, log, user settings, install
// and job-description directories) come from a `Layout` chosen at build time. Both layouts are
// plain data so that either can be checked on any machine; nothing else differs between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// Directories that differ between the operating systems the product targets.
struct Layout {
    // System-wide configuration (the password file) unless ORV_CONFIG_DIR says otherwise.
    std::string_view appSupportDirectory;
    // The daemon's dated log files.
    std::string_view logsDirectory;
    // Per-user settings directory, relative to the user's home directory.
    std::string_view userSettingsRelativeDirectory;
    // Where the daemon, the helper, the library and the media adapter are installed.
    std::string_view installDirectory;
    // Where the daemon's job description is installed.
    std::string_view launchDaemonsDirectory;
    // What the daemon makes and keeps for itself (its machine CA and TLS certificate) unless
    // ORV_STATE_DIR says otherwise; root's alone.
    std::string_view stateDirectory;
};

inline constexpr Layout macOSLayout{
    .appSupportDirectory = "/Library/Application Support/Orvane Server",
    .logsDirectory = "/Library/Logs/Orvane Server",
    .userSettingsRelativeDirectory = "Library/Application Support/Orvane Server",
    .installDirectory = "/usr/local/libexec/orvane-server",
    .launchDaemonsDirectory = "/Library/LaunchDaemons",
    .stateDirectory = "/var/db/orvane-server",
};

inline constexpr Layout linuxLayout{
    .appSupportDirectory = "/etc/orvane-server",
    .logsDirectory = "/var/log/orvane-server",
    .userSettingsRelativeDirectory = ".config/orvane-server",
    .installDirectory = "/usr/local/libexec/orvane-server",
    .launchDaemonsDirectory = "/etc/systemd/system",
    .stateDirectory = "/var/lib/orvane-server",
};

#if defined(ORV_TARGET_OS_MACOS) && defined(ORV_TARGET_OS_LINUX)
#error "ORV_TARGET_OS_MACOS and ORV_TARGET_OS_LINUX are mutually exclusive"
#elif defined(ORV_TARGET_OS_MACOS)
inline constexpr const Layout& activeLayout = macOSLayout;
#else
inline constexpr const Layout& activeLayout = linuxLayout;
#endif

namespace AppConstants {
inline constexpr std::int64_t port = 5154;
inline constexpr std::string_view version = "2.0.0";
inline constexpr std::string_view mdnsServiceType = "_orv._tcp";
inline constexpr std::string_view mdnsServiceName = "Orvane Server";
inline constexpr std::string_view productName = "Orvane Server";
// What each program prints for --version, one format for all of them:
// "orv-daemon (Orvane Server) 2.0.0". Header-only, for the helpers that link nothing of ours.
inline std::string versionText(std::string_view program) {
    return std::string(program) + " (" + std::string(productName) + ") " + std::string(version);
}
} // namespace AppConstants

namespace LaunchdIdentifiers {
inline constexpr std::string_view daemonLabel = "io.orvane.orvane-server";
inline constexpr std::string_view daemonPlistName = "io.orvane.orvane-server.plist";
inline constexpr std::string_view installDirectory = activeLayout.installDirectory;
inline constexpr std::string_view daemonBinaryName = "orv-daemon";
inline constexpr std::string_view helperBinaryName = "orv-helper";
inline constexpr std::string_view launchDaemonsDirectory = activeLayout.launchDaemonsDirectory;
inline constexpr std::string_view privilegedHelperToolsDirectory = "/Library/PrivilegedHelperTools";
} // namespace LaunchdIdentifiers

namespace PrivilegedHelperIdentifiers {
inline constexpr std::string_view machServiceName = "io.orvane.orvane.server.privileged-helper";
inline constexpr std::string_view label = machServiceName;
inline constexpr std::string_view launchDaemonPlistName =
    "io.orvane.orvane.server.privileged-helper.plist";
} // namespace PrivilegedHelperIdentifiers

namespace AppBundleResources {
inline constexpr std::string_view serverBinariesDirectory = "ServerBinaries";
inline constexpr std::string_view launchDaemonPlistName = LaunchdIdentifiers::daemonPlistName;
} // namespace AppBundleResources

// Locations on disk. Every function may be called from any thread; none fails except
// ensureDaemonDirectoriesExist, which reports through its result only.
namespace Paths {

std::filesystem::path appSupportDirectory();
// ORV_CONFIG_DIR when set and not empty (unchanged, read anew on every call), otherwise
// appSupportDirectory().
std::filesystem::path configDirectory();
std::filesystem::path logsDirectory();
std::filesystem::path apiAuthFile();
std::filesystem::path userSettingsDirectory(const std::filesystem::path& homeDirectory);
std::filesystem::path userSettingsFile(const std::filesystem::path& homeDirectory);
// logsDirectory() joined with "worker-YYYYMMDD.log", the date in the local time zone in force
// at the moment of the call.
std::filesystem::path workerLogFile(std::chrono::system_clock::time_point time);
// ORV_STATE_DIR when set and not empty (unchanged, read anew on every call), otherwise the
// layout's state directory.
std::filesystem::path stateDirectory();
// The machine CA and the server certificate the daemon makes: stateDirectory() / "tls".
std::filesystem::path machineTlsDirectory();
// An administrator's own certificate and key (cert.pem, key.pem): configDirectory() / "tls".
std::filesystem::path administratorTlsDirectory();

// Creates configDirectory() and then logsDirectory() with their parents; true when both exist
// afterwards. A failure of the first does not stop the attempt on the second.
bool ensureDaemonDirectoriesExist();

// The same computations for an explicit layout or directory, so that both layouts and the
// logger's test directory use the one implementation.
std::filesystem::path configDirectory(const Layout& layout);
std::filesystem::path apiAuthFile(const Layout& layout);
std::filesystem::path stateDirectory(const Layout& layout);
std::filesystem::path machineTlsDirectory(const Layout& layout);
std::filesystem::path administratorTlsDirectory(const Layout& layout);
std::filesystem::path userSettingsDirectory(const Layout& layout,
                                            const std::filesystem::path& homeDirectory);
std::filesystem::path userSettingsFile(const Layout& layout,
                                       const std::filesystem::path& homeDirectory);
// "worker-YYYYMMDD.log" for the given time in the current local time zone.
std::string workerLogFileName(std::chrono::system_clock::time_point time);
std::filesystem::path workerLogFile(const std::filesystem::path& logsDirectory,
                                    std::chrono::system_clock::time_point time);
// Creates both directories in this order with their parents (default permissions), trying the
// second even when the first fails; true when both exist as directories afterwards.
bool ensureDirectoriesExist(const std::filesystem::path& configDirectory,
                            const std::filesystem::path& logsDirectory);

} // namespace Paths

} // namespace orv
