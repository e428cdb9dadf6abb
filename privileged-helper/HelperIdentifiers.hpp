// The helper's own copies of the product's names and locations. The helper links nothing of
// the rest of the system, so these must stay identical to OrvaneShared's Constants.hpp (the
// Linux layout); a test compares the two.
#pragma once

#include <string_view>

namespace orv::privileged {

namespace PrivilegedHelperIdentifiers {
// Domain of the errors the helper makes itself.
inline constexpr std::string_view label = "io.orvane.orvane.server.privileged-helper";
} // namespace PrivilegedHelperIdentifiers

namespace LaunchdIdentifiers {
inline constexpr std::string_view daemonLabel = "io.orvane.orvane-server";
inline constexpr std::string_view installDirectory = "/usr/local/libexec/orvane-server";
inline constexpr std::string_view daemonBinaryName = "orv-daemon";
inline constexpr std::string_view helperBinaryName = "orv-helper";
// Where systemd reads the units an administrator installs.
inline constexpr std::string_view launchDaemonsDirectory = "/etc/systemd/system";
} // namespace LaunchdIdentifiers

namespace AppBundleResources {
inline constexpr std::string_view serverBinariesDirectory = "ServerBinaries";
// The daemon's job description is its systemd unit, named after the daemon's label.
inline constexpr std::string_view daemonUnitName = "io.orvane.orvane-server.service";
} // namespace AppBundleResources

namespace Paths {
inline constexpr std::string_view appSupportDirectory = "/etc/orvane-server";
inline constexpr std::string_view logsDirectory = "/var/log/orvane-server";
inline constexpr std::string_view apiAuthFileName = "api-auth.json";
} // namespace Paths

// Settings chosen when the helper is built (see privileged-helper/CMakeLists.txt).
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
} // namespace BuildSettings

} // namespace orv::privileged
