#include "OrvaneShared/UserSettingsStore.hpp"

#include "OrvaneShared/APIModels.hpp"
#include "OrvaneShared/ErrorCategory.hpp"

#include "FileIO.hpp"

#include <boost/json/object.hpp>

namespace orv {

namespace {

struct UserSettingsStoreErrorTable {
    using Enum = UserSettingsStoreError;
    static constexpr const char* name = "orv.UserSettingsStoreError";
    static constexpr const char* unknown = "Unknown user settings error";
    static constexpr ErrorMessage<UserSettingsStoreError> messages[] = {
        {UserSettingsStoreError::writeFailed, "The user settings file could not be written"},
    };
};

} // namespace

const std::error_category& userSettingsStoreErrorCategory() noexcept {
    return errorCategory<UserSettingsStoreErrorTable>();
}

std::error_code make_error_code(UserSettingsStoreError e) noexcept {
    return tableErrorCode<UserSettingsStoreErrorTable>(e);
}

boost::json::value UserSettings::toJSON() const {
    return boost::json::object{
        {"hideTrayIcon", hideTrayIcon},
        {"apiPasswordEnabled", apiPasswordEnabled},
    };
}

std::expected<UserSettings, std::error_code>
UserSettings::fromJSON(const boost::json::value& json) {
    auto object = JSONField::asObject(json);
    if (!object) {
        return std::unexpected(object.error());
    }
    auto hide = JSONField::requiredBool(**object, "hideTrayIcon");
    if (!hide) {
        return std::unexpected(hide.error());
    }
    auto password = JSONField::requiredBool(**object, "apiPasswordEnabled");
    if (!password) {
        return std::unexpected(password.error());
    }
    return UserSettings{*hide, *password};
}

UserSettingsStore::UserSettingsStore(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)) {}

UserSettings UserSettingsStore::load() const {
    std::lock_guard guard(lock_);
    auto content = detail::readWholeFile(fileURL_);
    if (!content) {
        return UserSettings{};
    }
    auto decoded = APIJSON::decoder().decode<UserSettings>(*content);
    return decoded ? *decoded : UserSettings{};
}

std::expected<void, std::error_code> UserSettingsStore::save(const UserSettings& settings) {
    if (auto ec = detail::createParentDirectories(fileURL_)) {
        return std::unexpected(ec);
    }
    auto bytes = APIJSON::encoder().encode(settings);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    std::lock_guard guard(lock_);
    if (detail::writeFileAtomically(fileURL_, *bytes)) {
        return std::unexpected(make_error_code(UserSettingsStoreError::writeFailed));
    }
    return {};
}

} // namespace orv
