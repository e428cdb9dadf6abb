#pragma once

// The per-user settings file "user-settings.json" of the settings application: whether its
// menu-bar icon is hidden and whether API password protection is wanted. No program of
// this system reads it; the protection in force is the password file's.

#include <expected>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <boost/json/value.hpp>

namespace orv {

struct UserSettings {
    bool hideTrayIcon = false;
    bool apiPasswordEnabled = false;

    bool operator==(const UserSettings&) const = default;

    boost::json::value toJSON() const;
    // Both keys are required booleans; a missing key rejects the whole record (there is no
    // per-field default). Other keys are ignored.
    static std::expected<UserSettings, std::error_code> fromJSON(const boost::json::value& json);
};

enum class UserSettingsStoreError {
    writeFailed = 1, // writing the encoded settings to the file failed
};

const std::error_category& userSettingsStoreErrorCategory() noexcept;
std::error_code make_error_code(UserSettingsStoreError e) noexcept;

class UserSettingsStore {
public:
    // Nothing is read or created here. Use Paths::userSettingsFile(home) for a user's file.
    explicit UserSettingsStore(std::filesystem::path fileURL);

    // The stored settings, or the defaults (both false) when the file is missing, unreadable
    // or not a valid record. Never fails.
    UserSettings load() const;

    // Creates the file's directory (its error passed on unchanged), encodes the settings
    // (its error passed on unchanged) and replaces the file atomically (writeFailed). After
    // any failure the old file is unchanged.
    std::expected<void, std::error_code> save(const UserSettings& settings);

    const std::filesystem::path& fileURL() const { return fileURL_; }

private:
    const std::filesystem::path fileURL_;
    // Serialises reading and writing of the file by this store, so a load never sees a
    // half-written file of the same store.
    mutable std::mutex lock_;
};

} // namespace orv

template <> struct std::is_error_code_enum<orv::UserSettingsStoreError> : std::true_type {};
