// Settings of the package this client belongs to, chosen when it is built.
#pragma once

#include <string_view>

#ifndef ORV_BUNDLE_PATH
#error "ORV_BUNDLE_PATH must be set by the build"
#endif
#ifndef ORV_ADMIN_GROUP
#error "ORV_ADMIN_GROUP must be set by the build"
#endif
#ifndef ORV_SETTINGS_CLIENT_PATH
#error "ORV_SETTINGS_CLIENT_PATH must be set by the build"
#endif

namespace orv::settings::SettingsBuild {
// The bundle the package installs, which `install` uses by default.
inline constexpr std::string_view bundlePath = ORV_BUNDLE_PATH;
// Who may use the privileged helper besides root.
inline constexpr std::string_view adminGroup = ORV_ADMIN_GROUP;
// Where the helper expects this client to be installed.
inline constexpr std::string_view clientPath = ORV_SETTINGS_CLIENT_PATH;
} // namespace orv::settings::SettingsBuild
