// The helper's own copies of the product's names and locations. The helper links nothing of
// the rest of the system, so these must stay identical to OrvaneShared's Constants.hpp; a test
// compares the two. (Its error domain and its protocol come from the header it shares with the
// settings client, OrvaneShared/HelperProtocol.hpp.)
#pragma once

#include <string_view>

namespace orv::privileged {

// The locations that differ between the operating systems, chosen at build time.
struct HelperLayout {
    std::string_view appSupportDirectory;     // the password file's directory
    std::string_view logsDirectory;           // the daemon's logs
    std::string_view installDirectory;        // the daemon, its helper, library and adapter
    std::string_view jobDescriptionDirectory; // where the service manager reads jobs
    std::string_view jobDescriptionName;      // the daemon's job: a systemd unit or a plist
};

inline constexpr HelperLayout linuxLayout{
    .appSupportDirectory = "/etc/orvane-server",
    .logsDirectory = "/var/log/orvane-server",
    .installDirectory = "/usr/local/libexec/orvane-server",
    .jobDescriptionDirectory = "/etc/systemd/system",
    .jobDescriptionName = "io.orvane.orvane-server.service",
};

inline constexpr HelperLayout macOSLayout{
    .appSupportDirectory = "/Library/Application Support/Orvane Server",
    .logsDirectory = "/Library/Logs/Orvane Server",
    .installDirectory = "/usr/local/libexec/orvane-server",
    .jobDescriptionDirectory = "/Library/LaunchDaemons",
    .jobDescriptionName = "io.orvane.orvane-server.plist",
};

#if ORV_HELPER_TARGET_MACOS
inline constexpr const HelperLayout& activeLayout = macOSLayout;
#else
inline constexpr const HelperLayout& activeLayout = linuxLayout;
#endif

namespace LaunchdIdentifiers {
inline constexpr std::string_view daemonLabel = "io.orvane.orvane-server";
inline constexpr std::string_view installDirectory = activeLayout.installDirectory;
inline constexpr std::string_view daemonBinaryName = "orv-daemon";
inline constexpr std::string_view helperBinaryName = "orv-helper";
inline constexpr std::string_view launchDaemonsDirectory = activeLayout.jobDescriptionDirectory;
} // namespace LaunchdIdentifiers

namespace AppBundleResources {
inline constexpr std::string_view serverBinariesDirectory = "ServerBinaries";
// The daemon's job description, in the bundle and once installed.
inline constexpr std::string_view jobDescriptionName = activeLayout.jobDescriptionName;
} // namespace AppBundleResources

namespace Paths {
inline constexpr std::string_view appSupportDirectory = activeLayout.appSupportDirectory;
inline constexpr std::string_view logsDirectory = activeLayout.logsDirectory;
inline constexpr std::string_view apiAuthFileName = "api-auth.json";
} // namespace Paths

// Settings chosen when the helper is built (see the top CMakeLists.txt).
namespace BuildSettings {
#ifndef ORV_HELPER_SOCKET_PATH
#error "ORV_HELPER_SOCKET_PATH must be set by the build"
#endif
#ifndef ORV_ADMIN_GROUP
#error "ORV_ADMIN_GROUP must be set by the build"
#endif
#ifndef ORV_SETTINGS_CLIENT_PATH
#error "ORV_SETTINGS_CLIENT_PATH must be set by the build"
#endif
#ifndef ORV_SYSTEMCTL_PATH
#error "ORV_SYSTEMCTL_PATH must be set by the build"
#endif
// The socket the helper binds when systemd does not hand it one.
inline constexpr std::string_view socketPath = ORV_HELPER_SOCKET_PATH;
// Members of this group (and root) may use the helper; the socket belongs to it.
inline constexpr std::string_view adminGroup = ORV_ADMIN_GROUP;
// The only program allowed to talk to the helper: the installed settings client.
inline constexpr std::string_view settingsClientPath = ORV_SETTINGS_CLIENT_PATH;
inline constexpr std::string_view systemctlPath = ORV_SYSTEMCTL_PATH;
inline constexpr std::string_view launchctlPath = "/bin/launchctl";
} // namespace BuildSettings

} // namespace orv::privileged
