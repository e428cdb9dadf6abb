#include "ApiAuthSaver.hpp"

#include "FileOperations.hpp"
#include "HelperIdentifiers.hpp"

#include <OrvaneShared/ApiAuthConfig.hpp>
#include <OrvaneShared/DeviceTokenRecords.hpp>

#include <cerrno>

namespace orv::privileged {

namespace {

std::unexpected<HelperErrorRecord> unusableTokens(const std::string& why) {
    return std::unexpected(makeHelperError(HelperErrorCode::deviceTokensUnusable,
                                           "The device token file cannot be used: " + why));
}

std::expected<DirectoryLock, HelperErrorRecord> lock(const std::filesystem::path& directory) {
    auto locked = DirectoryLock::acquire(directory);
    if (!locked) {
        return std::unexpected(posixError(errno, directory.string()));
    }
    return std::move(*locked);
}

// The records of the token file (none when it is missing).
std::expected<std::vector<DeviceTokenRecord>, HelperErrorRecord>
readTokens(const std::filesystem::path& file) {
    const auto bytes = files::readSmallFile(file, DeviceTokenRecords::maxFileSize);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (!*bytes) {
        return std::vector<DeviceTokenRecord>{};
    }
    auto records = DeviceTokenRecords::decode(**bytes);
    if (!records) {
        return unusableTokens(records.error());
    }
    return std::move(*records);
}

} // namespace

ApiAuthSaver::ApiAuthSaver(std::filesystem::path directory) : directory_(std::move(directory)) {}

HelperResult ApiAuthSaver::performSaveApiAuth(std::string_view jsonData,
                                              bool keepDeviceTokens) const {
    if (const auto record = ApiAuthRecord::decode(jsonData); !record) {
        return std::unexpected(
            makeHelperError(HelperErrorCode::invalidRequest,
                            "Invalid password record: " + ApiAuthRecord::describe(record.error())));
    }
    if (auto created = files::createDirectories(directory_); !created) {
        return created;
    }
    if (!keepDeviceTokens) {
        // First, so that no device keeps a token made under the old password once the new
        // one is in force.
        const auto locked = lock(directory_);
        if (!locked) {
            return std::unexpected(locked.error());
        }
        const auto tokens = directory_ / DeviceTokenRecords::fileName;
        if (files::isPresent(tokens)) {
            if (auto ended =
                    files::writeFileAtomically(tokens, DeviceTokenRecords::encode({}), 0600);
                !ended) {
                return ended;
            }
        }
    }
    return files::writeFileAtomically(directory_ / Paths::apiAuthFileName, jsonData, 0600);
}

std::expected<std::vector<DeviceTokenListing>, HelperErrorRecord>
ApiAuthSaver::performListDeviceTokens() const {
    const auto records = readTokens(directory_ / DeviceTokenRecords::fileName);
    if (!records) {
        return std::unexpected(records.error());
    }
    std::vector<DeviceTokenListing> listings;
    for (const auto& record : *records) {
        listings.push_back({record.name, record.created, record.lastUsed});
    }
    return listings;
}

HelperResult ApiAuthSaver::performRevokeDeviceToken(std::string_view name) const {
    const auto locked = lock(directory_);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    const auto file = directory_ / DeviceTokenRecords::fileName;
    auto records = readTokens(file);
    if (!records) {
        return std::unexpected(records.error());
    }
    if (!DeviceTokenRecords::revoke(*records, name)) {
        return std::unexpected(makeHelperError(HelperErrorCode::deviceNotPaired,
                                               "No paired device is named " + std::string(name)));
    }
    return files::writeFileAtomically(file, DeviceTokenRecords::encode(*records), 0600);
}

} // namespace orv::privileged
