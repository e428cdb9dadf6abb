#pragma once

// File helpers shared by the password store and the user settings store.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace orv::detail {

// Reads the whole file. A missing file gives std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& path);

// Why readRegularFile refused a file.
enum class FileReadError {
    notRegularFile = 1, // a directory, FIFO, device or socket
    tooLarge,           // more bytes than the caller accepts
};
const std::error_category& fileReadErrorCategory() noexcept;
std::error_code make_error_code(FileReadError e) noexcept;

// What readRegularFile found.
struct RegularFile {
    std::string content;
    mode_t mode = 0; // permission bits of the file read
};

// Reads a small regular file (a symbolic link to one is followed) without ever blocking or
// reading without end: the file is opened non-blocking, anything but a regular file fails with
// notRegularFile, and one of more than `maxSize` bytes with tooLarge. A missing file, or a path
// component that is not a directory, gives std::errc::no_such_file_or_directory.
std::expected<RegularFile, std::error_code> readRegularFile(const std::filesystem::path& path,
                                                            std::size_t maxSize);

// Creates the directory that contains `file`, with missing parents and default permissions.
// The file-system error of the creation is returned unchanged.
std::error_code createParentDirectories(const std::filesystem::path& file);

// Replaces `target` with `bytes` so that a reader sees either the old or the new file:
// the bytes go to a fresh file in the same directory, which is flushed to disk and renamed
// over the target; the directory is flushed afterwards so the rename survives a crash.
// Without `mode` the new file gets the process's default permissions (0666 less the umask), as
// a plain creation would; with it, exactly `mode` whatever the umask, from its creation on (so
// no other user can open it in between). On failure the auxiliary file is removed and the
// target is untouched.
std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                    std::optional<mode_t> mode = std::nullopt);

} // namespace orv::detail

template <> struct std::is_error_code_enum<orv::detail::FileReadError> : std::true_type {};
