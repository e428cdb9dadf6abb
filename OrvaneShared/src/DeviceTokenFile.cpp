#include "OrvaneShared/DeviceTokenFile.hpp"

#include "FileIO.hpp"
#include "OrvaneShared/Base64.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace orv {

namespace {

std::expected<void, std::string> writeRecords(const std::filesystem::path& file,
                                              const std::vector<DeviceTokenRecord>& records) {
    if (const auto error =
            detail::writeFileAtomically(file, DeviceTokenRecords::encode(records), mode_t{0600})) {
        return std::unexpected("cannot write " + file.string() + ": " + error.message());
    }
    return {};
}

std::expected<DirectoryLock, std::string> lock(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    auto locked = DirectoryLock::acquire(directory);
    if (!locked) {
        return std::unexpected("cannot lock " + directory.string() + ": " +
                               std::error_code(errno, std::generic_category()).message());
    }
    return std::move(*locked);
}

} // namespace

std::string makeDeviceToken() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no secure random bytes for a device token");
    }
    return std::string(DeviceTokenRecords::tokenPrefix) + base64::url::encode(bytes);
}

std::string deviceTokenHash(std::string_view token) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return base64::url::encode(digest);
}

namespace DeviceTokenFile {

std::filesystem::path in(const std::filesystem::path& configDirectory) {
    return configDirectory / DeviceTokenRecords::fileName;
}

std::expected<std::vector<DeviceTokenRecord>, std::string> read(const std::filesystem::path& file) {
    const auto content = detail::readRegularFile(file, DeviceTokenRecords::maxFileSize);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) {
            return std::vector<DeviceTokenRecord>{};
        }
        return std::unexpected(file.string() + ": " + content.error().message());
    }
    auto records = DeviceTokenRecords::decode(content->content);
    if (!records) {
        return std::unexpected(file.string() + ": " + records.error());
    }
    return records;
}

std::expected<void, std::string>
modify(const std::filesystem::path& configDirectory,
       const std::function<bool(std::vector<DeviceTokenRecord>&)>& change) {
    const auto locked = lock(configDirectory);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    const auto file = in(configDirectory);
    auto records = read(file);
    if (!records) {
        return std::unexpected(records.error());
    }
    if (!change(*records)) {
        return {};
    }
    return writeRecords(file, *records);
}

std::expected<std::size_t, std::string> endAll(const std::filesystem::path& configDirectory) {
    const auto locked = lock(configDirectory);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    const auto file = in(configDirectory);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        return 0;
    }
    const auto records = read(file);
    const std::size_t ended = records ? records->size() : 0;
    if (auto written = writeRecords(file, {}); !written) {
        return std::unexpected(written.error());
    }
    return ended;
}

} // namespace DeviceTokenFile
} // namespace orv
