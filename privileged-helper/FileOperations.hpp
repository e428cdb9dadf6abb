// The file-system steps of installing, removing and saving on the helper's own side (the
// install directory, the job directory, the configuration directory); reading the bundle is
// BundleReader's. Every failure is a posix error record naming the path it concerns.
#pragma once

#include "HelperError.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orv::privileged::files {

// Whether anything is at the path itself, a dangling symbolic link included.
bool isPresent(const std::filesystem::path& path);

// Removes the path and, for a directory, everything in it. Symbolic links are removed, never
// followed. Nothing at the path is success.
HelperResult removeItem(const std::filesystem::path& path);

// Creates the directory and its missing parents with the default permissions; an existing
// directory is success.
HelperResult createDirectories(const std::filesystem::path& path);

// Sets the permission bits of the path, which the caller created (never a symbolic link).
HelperResult setPermissions(const std::filesystem::path& path, mode_t mode);

// The bytes of a small regular file, read without following a symbolic link at its last
// component; none when nothing is there. A file of more than `maxSize` bytes, or anything but a
// regular file, fails (EFBIG, EINVAL).
std::expected<std::optional<std::string>, HelperErrorRecord>
readSmallFile(const std::filesystem::path& path, std::size_t maxSize);

// Replaces `target` with `bytes` so that a reader sees the old or the new file, never a partial
// one: a fresh file in the same directory with the given mode, flushed to disk, renamed over
// the target; then the directory is flushed. On failure the target is untouched and the
// temporary file removed.
HelperResult writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                 mode_t mode);

} // namespace orv::privileged::files
