#pragma once

// The password file "api-auth.json": writing it, and the daemon's in-memory store of the
// record in force. The record itself and its check are in ApiAuthConfig.hpp.

#include "OrvaneShared/ApiAuthConfig.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace orv {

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
        keptPrevious, // unusable: what was in force stays (a record, or the refusal below)
        failed,       // unusable after a missing file or an unprotected record: stays off
        refusing,     // unusable at the first load: every password is refused until a
                      // usable file (or none) is loaded, or a record is saved
    };

    // `log` receives the store's log lines and must be callable from any thread. The store
    // starts with the disabled record; nothing is read yet.
    explicit ApiAuthConfigStore(std::function<void(std::string_view)> log);

    // Reads Paths::apiAuthFile() (computed now) and replaces the record; never throws, never
    // blocks on what it finds there. A missing file (or a path component that is not a
    // directory) turns protection off. A file that cannot be used (not a regular file, over
    // maxFileSize, half written, out of descriptors, not a record, an enabled record whose
    // hash or salt is unusable) changes nothing that is in force, with the line "Failed to
    // parse api-auth.json; keeping the previous API password settings: {error}". At the first
    // load such a file keeps protection on with no usable record: every password is refused,
    // with the line "Failed to parse api-auth.json; refusing every API password until the
    // file is fixed: {error}". After a missing file it leaves protection off ("... API
    // password protection disabled: {error}"). A file that other users may write is loaded
    // with a warning line before the usual one.
    LoadResult load();

    // The record in force; the disabled record while every password is refused.
    ApiAuthConfig currentConfig() const;
    // Whether a password is needed: the record in force asks for one, or every password is
    // refused.
    bool isProtectionActive() const;
    // Counts the records put in force (every load and save that replaces the record, also
    // with the same content): a change of it means the record may have changed.
    std::uint64_t generation() const;

    // True for any password while protection is off; false for every password while they are
    // refused; otherwise whether the password matches the stored hash. Costs one PBKDF2
    // derivation, outside the lock.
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
    // The first load found a file it could not use; nothing usable has come since.
    bool refusing_ = false;
    bool loadedOnce_ = false;
};

} // namespace orv

template <> struct std::is_error_code_enum<orv::ApiAuthSaveError> : std::true_type {};
