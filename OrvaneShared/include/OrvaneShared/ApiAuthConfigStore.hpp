#pragma once

// The API password record, the password file "api-auth.json" and the daemon's in-memory
// store of the record in force.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <boost/json/value.hpp>

namespace orv {

// The record kept in the password file. Its JSON keys are the field names.
struct ApiAuthConfig {
    bool passwordEnabled = false;
    std::string passwordHash; // base64 of the derived key, or empty
    std::string passwordSalt; // base64 of the salt, or empty

    // Enabled and both texts present. The texts are not checked further: malformed ones
    // make every verification fail.
    bool isProtectionActive() const;

    // passwordEnabled false with both texts empty: the record whenever no file is usable.
    static ApiAuthConfig disabled() { return {}; }

    bool operator==(const ApiAuthConfig&) const = default;

    boost::json::value toJSON() const;
    // All three keys are required with their JSON types (boolean, text, text); other keys
    // are ignored.
    static std::expected<ApiAuthConfig, std::error_code> fromJSON(const boost::json::value& json);
};

enum class ApiAuthSaveError {
    passwordTooShort = 1, // protection on and fewer than PasswordHasher::minimumLength characters
    hashingFailed,        // PasswordHasher::hash failed
    writeFailed,          // writing the encoded record to the file failed
};

const std::error_category& apiAuthSaveErrorCategory() noexcept;
std::error_code make_error_code(ApiAuthSaveError e) noexcept;

namespace ApiAuthConfigWriter {

// The disabled record when passwordEnabled is false (the password is ignored); otherwise a
// record with a fresh salt and the password's hash. Fails with passwordTooShort or
// hashingFailed.
std::expected<ApiAuthConfig, std::error_code> makeConfig(bool passwordEnabled,
                                                         std::string_view password);

// Creates the directory of `to` (its error passed on unchanged), encodes the record with
// APIJSON (its error passed on unchanged) and replaces the file atomically (writeFailed).
// The file is readable and writable by its owner only (mode 0600): the salt and hash are
// enough for an offline search of the password. On any failure the old file stays as it was.
std::expected<void, std::error_code> write(const ApiAuthConfig& config,
                                           const std::filesystem::path& to);

} // namespace ApiAuthConfigWriter

// The daemon's one store of the record in force. Safe to use from several threads: the lock
// guards only the record and is held only to copy or replace it; reading files, hashing,
// verification and logging all happen outside it.
class ApiAuthConfigStore {
public:
    // Largest password file read; a larger one counts as unreadable.
    static constexpr std::size_t maxFileSize = 64 * 1024;

    // What a load did.
    enum class LoadResult {
        loaded,       // the file's record is in force
        notFound,     // no file: protection is off
        keptPrevious, // unreadable or malformed: the last good record stays in force
        failed,       // unreadable or malformed before any good record: protection is off
    };

    // `log` receives the store's log lines and must be callable from any thread. The store
    // starts with the disabled record; nothing is read yet.
    explicit ApiAuthConfigStore(std::function<void(std::string_view)> log);

    // Reads Paths::apiAuthFile() (computed now) and replaces the record; never throws, never
    // blocks on what it finds there. A missing file (or a path component that is not a
    // directory) turns protection off. A file that cannot be read or decoded (not a regular
    // file, over maxFileSize, half written, out of descriptors) keeps the last record that was
    // loaded or saved, with the line "Failed to parse api-auth.json; keeping the previous API
    // password settings: {error}"; before any good record it gives the disabled record. A file
    // that other users may write is loaded with a warning line before the usual one.
    LoadResult load();

    ApiAuthConfig currentConfig() const;
    bool isProtectionActive() const;
    // Counts the records put in force (every load and save that replaces the record, also
    // with the same content): a change of it means the record may have changed.
    std::uint64_t generation() const;

    // True for any password while protection is off; otherwise whether the password
    // matches the stored hash. Costs one PBKDF2 derivation, outside the lock.
    bool verify(std::string_view password) const;

    // Builds the record as ApiAuthConfigWriter::makeConfig does and writes it to `to`, or
    // to the default password file. The record in force changes only on success.
    std::expected<void, std::error_code>
    save(bool passwordEnabled, std::string_view password,
         std::optional<std::filesystem::path> to = std::nullopt);

private:
    void replace(ApiAuthConfig config);
    void say(std::string_view line) const;

    mutable std::mutex lock_;
    std::function<void(std::string_view)> log_;
    ApiAuthConfig config_;
    std::uint64_t generation_ = 0;
    // A record was loaded from the file or saved, and no missing file has been seen since.
    bool hasGoodRecord_ = false;
};

} // namespace orv

template <> struct std::is_error_code_enum<orv::ApiAuthSaveError> : std::true_type {};
