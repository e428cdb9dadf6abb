#include "OrvaneShared/ApiAuthConfigStore.hpp"

#include "OrvaneShared/APIModels.hpp"
#include "OrvaneShared/Constants.hpp"
#include "OrvaneShared/ErrorCategory.hpp"
#include "OrvaneShared/PasswordHasher.hpp"

#include "FileIO.hpp"
#include "PasswordLength.hpp"

#include <boost/json/object.hpp>

#include <cstdio>
#include <exception>
#include <utility>

#include <sys/stat.h>

namespace orv {

namespace {

struct ApiAuthConfigErrorTable {
    using Enum = ApiAuthConfigError;
    static constexpr const char* name = "orv.ApiAuthConfigError";
    static constexpr const char* unknown = "Unknown password record error";
    static constexpr ErrorMessage<ApiAuthConfigError> messages[] = {
        {ApiAuthConfigError::unusableHash, ApiAuthRecord::unusableHashMessage},
        {ApiAuthConfigError::unusableSalt, ApiAuthRecord::unusableSaltMessage},
    };
};

struct ApiAuthSaveErrorTable {
    using Enum = ApiAuthSaveError;
    static constexpr const char* name = "orv.ApiAuthSaveError";
    static constexpr const char* unknown = "Unknown password file error";
    static constexpr ErrorMessage<ApiAuthSaveError> messages[] = {
        {ApiAuthSaveError::passwordTooShort, "The password must be at least 4 characters long"},
        {ApiAuthSaveError::hashingFailed, "The password could not be hashed"},
        {ApiAuthSaveError::writeFailed, "The password file could not be written"},
    };
};

} // namespace

const std::error_category& apiAuthConfigErrorCategory() noexcept {
    return errorCategory<ApiAuthConfigErrorTable>();
}

std::error_code make_error_code(ApiAuthConfigError e) noexcept {
    return tableErrorCode<ApiAuthConfigErrorTable>(e);
}

const std::error_category& apiAuthSaveErrorCategory() noexcept {
    return errorCategory<ApiAuthSaveErrorTable>();
}

std::error_code make_error_code(ApiAuthSaveError e) noexcept {
    return tableErrorCode<ApiAuthSaveErrorTable>(e);
}

// ---------------------------------------------------------------------------------------------
// ApiAuthConfig

bool ApiAuthConfig::isProtectionActive() const {
    return passwordEnabled && !passwordHash.empty() && !passwordSalt.empty();
}

boost::json::value ApiAuthConfig::toJSON() const {
    return boost::json::object{
        {"passwordEnabled", passwordEnabled},
        {"passwordHash", passwordHash},
        {"passwordSalt", passwordSalt},
    };
}

std::expected<ApiAuthConfig, std::error_code>
ApiAuthConfig::fromJSON(const boost::json::value& json) {
    auto record = ApiAuthRecord::fromJSON(json);
    if (record) {
        return std::move(*record);
    }
    switch (record.error()) {
    case ApiAuthRecordDefect::notJSON:
        return std::unexpected(make_error_code(JSONError::invalidJSON));
    case ApiAuthRecordDefect::missingKey:
        return std::unexpected(make_error_code(JSONError::missingKey));
    case ApiAuthRecordDefect::nullValue:
        return std::unexpected(make_error_code(JSONError::nullValue));
    case ApiAuthRecordDefect::notAnObject:
    case ApiAuthRecordDefect::typeMismatch:
        return std::unexpected(make_error_code(JSONError::typeMismatch));
    case ApiAuthRecordDefect::unusableHash:
        return std::unexpected(make_error_code(ApiAuthConfigError::unusableHash));
    case ApiAuthRecordDefect::unusableSalt:
        return std::unexpected(make_error_code(ApiAuthConfigError::unusableSalt));
    }
    return std::unexpected(make_error_code(JSONError::typeMismatch));
}

// ---------------------------------------------------------------------------------------------
// ApiAuthConfigWriter

namespace ApiAuthConfigWriter {

std::expected<ApiAuthConfig, std::error_code> makeConfig(bool passwordEnabled,
                                                         std::string_view password) {
    if (!passwordEnabled) {
        return ApiAuthConfig::disabled();
    }
    if (detail::graphemeClusterCount(password) <
        static_cast<std::size_t>(PasswordHasher::minimumLength)) {
        return std::unexpected(make_error_code(ApiAuthSaveError::passwordTooShort));
    }
    auto hashed = PasswordHasher::hash(password);
    if (!hashed) {
        return std::unexpected(make_error_code(ApiAuthSaveError::hashingFailed));
    }
    return ApiAuthConfig{true, std::move(hashed->hash), std::move(hashed->salt)};
}

std::expected<void, std::error_code> write(const ApiAuthConfig& config,
                                           const std::filesystem::path& to) {
    if (auto ec = detail::createParentDirectories(to)) {
        return std::unexpected(ec);
    }
    auto bytes = APIJSON::encoder().encode(config);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (detail::writeFileAtomically(to, *bytes, S_IRUSR | S_IWUSR)) {
        return std::unexpected(make_error_code(ApiAuthSaveError::writeFailed));
    }
    return {};
}

} // namespace ApiAuthConfigWriter

// ---------------------------------------------------------------------------------------------
// ApiAuthConfigStore

ApiAuthConfigStore::ApiAuthConfigStore(std::function<void(std::string_view)> log)
    : log_(std::move(log)) {}

void ApiAuthConfigStore::replace(ApiAuthConfig config) {
    std::lock_guard guard(lock_);
    config_ = std::move(config);
    ++generation_;
    hasGoodRecord_ = true;
    refusing_ = false;
}

void ApiAuthConfigStore::say(std::string_view line) const {
    if (log_) {
        log_(line);
    }
}

namespace {

// The file's record, or the reason it cannot be used; never throws.
std::expected<detail::RegularFile, std::error_code>
readPasswordFile(const std::filesystem::path& file) {
    try {
        return detail::readRegularFile(file, ApiAuthConfigStore::maxFileSize);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

std::expected<ApiAuthConfig, std::error_code> decodePasswordFile(std::string_view content) {
    try {
        return APIJSON::decoder().decode<ApiAuthConfig>(content);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

} // namespace

ApiAuthConfigStore::LoadResult ApiAuthConfigStore::load() {
    const auto file = Paths::apiAuthFile();
    auto content = readPasswordFile(file);
    if (!content && content.error() == std::errc::no_such_file_or_directory) {
        {
            std::lock_guard guard(lock_);
            config_ = ApiAuthConfig::disabled();
            ++generation_;
            hasGoodRecord_ = false;
            refusing_ = false;
            loadedOnce_ = true;
        }
        say("api-auth.json not found; API password protection disabled");
        return LoadResult::notFound;
    }
    std::expected<ApiAuthConfig, std::error_code> decoded =
        content ? decodePasswordFile(content->content) : std::unexpected(content.error());
    if (!decoded) {
        LoadResult result = LoadResult::failed;
        {
            std::lock_guard guard(lock_);
            if (!std::exchange(loadedOnce_, true)) {
                // At start nothing says whether the owner meant to protect the control API:
                // fail closed until a usable file (or none) arrives.
                refusing_ = true;
                config_ = ApiAuthConfig::disabled();
                result = LoadResult::refusing;
            } else if (hasGoodRecord_ || refusing_) {
                result = LoadResult::keptPrevious;
            } else {
                config_ = ApiAuthConfig::disabled();
                ++generation_;
            }
        }
        const std::string reason = decoded.error().message();
        switch (result) {
        case LoadResult::refusing:
            say("Failed to parse api-auth.json; refusing every API password until the file is "
                "fixed: " +
                reason);
            break;
        case LoadResult::keptPrevious:
            say("Failed to parse api-auth.json; keeping the previous API password settings: " +
                reason);
            break;
        default:
            say("Failed to parse api-auth.json; API password protection disabled: " + reason);
            break;
        }
        return result;
    }
    if (content->mode & (S_IWGRP | S_IWOTH)) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(content->mode));
        say(std::string("Warning: api-auth.json can be changed by other users (mode ") + mode +
            ")");
    }
    const bool active = decoded->isProtectionActive();
    {
        std::lock_guard guard(lock_);
        loadedOnce_ = true;
    }
    replace(std::move(*decoded));
    say(active ? "api-auth.json loaded; API password protection enabled"
               : "api-auth.json loaded; API password protection disabled");
    return LoadResult::loaded;
}

ApiAuthConfig ApiAuthConfigStore::currentConfig() const {
    std::lock_guard guard(lock_);
    return config_;
}

bool ApiAuthConfigStore::isProtectionActive() const {
    std::lock_guard guard(lock_);
    return refusing_ || config_.isProtectionActive();
}

std::uint64_t ApiAuthConfigStore::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

bool ApiAuthConfigStore::verify(std::string_view password) const {
    ApiAuthConfig config;
    {
        std::lock_guard guard(lock_);
        if (refusing_) {
            return false;
        }
        config = config_;
    }
    if (!config.isProtectionActive()) {
        return true;
    }
    return PasswordHasher::verify(password, config.passwordHash, config.passwordSalt);
}

std::expected<void, std::error_code>
ApiAuthConfigStore::save(bool passwordEnabled, std::string_view password,
                         std::optional<std::filesystem::path> to) {
    auto config = ApiAuthConfigWriter::makeConfig(passwordEnabled, password);
    if (!config) {
        return std::unexpected(config.error());
    }
    const auto target = to ? *to : Paths::apiAuthFile();
    if (auto written = ApiAuthConfigWriter::write(*config, target); !written) {
        return written;
    }
    const bool active = config->isProtectionActive();
    replace(std::move(*config));
    say(active ? "api-auth.json saved; API password protection enabled"
               : "api-auth.json saved; API password protection disabled");
    return {};
}

} // namespace orv
