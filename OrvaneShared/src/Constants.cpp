#include "OrvaneShared/Constants.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace orv::Paths {

namespace fs = std::filesystem;

fs::path appSupportDirectory() {
    return fs::path(activeLayout.appSupportDirectory);
}

fs::path configDirectory() {
    return configDirectory(activeLayout);
}

fs::path configDirectory(const Layout& layout) {
    // Read on every call: the variable may change while the process runs.
    const char* value = std::getenv("ORV_CONFIG_DIR");
    if (value != nullptr && value[0] != '\0') {
        return fs::path(value);
    }
    return fs::path(layout.appSupportDirectory);
}

fs::path logsDirectory() {
    return fs::path(activeLayout.logsDirectory);
}

fs::path apiAuthFile() {
    return apiAuthFile(activeLayout);
}

fs::path apiAuthFile(const Layout& layout) {
    return configDirectory(layout) / "api-auth.json";
}

fs::path stateDirectory() {
    return stateDirectory(activeLayout);
}

fs::path stateDirectory(const Layout& layout) {
    const char* value = std::getenv("ORV_STATE_DIR");
    if (value != nullptr && value[0] != '\0') {
        return fs::path(value);
    }
    return fs::path(layout.stateDirectory);
}

fs::path machineTlsDirectory() {
    return machineTlsDirectory(activeLayout);
}

fs::path machineTlsDirectory(const Layout& layout) {
    return stateDirectory(layout) / "tls";
}

fs::path administratorTlsDirectory() {
    return administratorTlsDirectory(activeLayout);
}

fs::path administratorTlsDirectory(const Layout& layout) {
    return configDirectory(layout) / "tls";
}

fs::path userSettingsDirectory(const fs::path& homeDirectory) {
    return userSettingsDirectory(activeLayout, homeDirectory);
}

fs::path userSettingsDirectory(const Layout& layout, const fs::path& homeDirectory) {
    return homeDirectory / fs::path(layout.userSettingsRelativeDirectory);
}

fs::path userSettingsFile(const fs::path& homeDirectory) {
    return userSettingsFile(activeLayout, homeDirectory);
}

fs::path userSettingsFile(const Layout& layout, const fs::path& homeDirectory) {
    return userSettingsDirectory(layout, homeDirectory) / "user-settings.json";
}

std::string workerLogFileName(std::chrono::system_clock::time_point time) {
    // The name follows the local time zone in force now; localtime_r alone would keep using
    // whatever zone the process loaded last.
    ::tzset();
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        ::gmtime_r(&seconds, &local);
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return std::string("worker-") + digits + ".log";
}

fs::path workerLogFile(const fs::path& logsDirectory, std::chrono::system_clock::time_point time) {
    return logsDirectory / workerLogFileName(time);
}

fs::path workerLogFile(std::chrono::system_clock::time_point time) {
    return workerLogFile(logsDirectory(), time);
}

namespace {

bool ensureDirectory(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return false;
    }
    return fs::is_directory(directory, error);
}

} // namespace

bool ensureDirectoriesExist(const fs::path& configDirectory, const fs::path& logsDirectory) {
    const bool configOk = ensureDirectory(configDirectory);
    const bool logsOk = ensureDirectory(logsDirectory);
    return configOk && logsOk;
}

bool ensureDaemonDirectoriesExist() {
    return ensureDirectoriesExist(configDirectory(), logsDirectory());
}

} // namespace orv::Paths
