#pragma once

// File helpers shared by the password store and the user settings store.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orv::detail {

// Reads the whole file. A missing file gives std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> readWholeFile(const std::filesystem::path& path);

// Creates the directory that contains `file`, with missing parents and default permissions.
// The file-system error of the creation is returned unchanged.
std::error_code createParentDirectories(const std::filesystem::path& file);

// Replaces `target` with `bytes` so that a reader sees either the old or the new file:
// the bytes go to a fresh file in the same directory, which is flushed to disk and renamed
// over the target; the directory is flushed afterwards so the rename survives a crash.
// The new file gets the process's default permissions (0666 less the umask), as a plain
// creation would. On failure the auxiliary file is removed and the target is untouched.
std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

} // namespace orv::detail
