// The file-system steps of installing, removing and saving. Every failure is a posix error
// record naming the path it concerns.
#pragma once

#include "HelperError.hpp"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace orv::privileged::files {

// Whether something exists at the path, following symbolic links.
bool exists(const std::filesystem::path& path);
// Whether anything is at the path itself, a dangling symbolic link included.
bool isPresent(const std::filesystem::path& path);

// Removes the path and, for a directory, everything in it. Symbolic links are removed, never
// followed. Nothing at the path is success.
HelperResult removeItem(const std::filesystem::path& path);

// Creates the directory and its missing parents with the default permissions; an existing
// directory is success.
HelperResult createDirectories(const std::filesystem::path& path);

// Copies `source` to `destination`, which must not exist. A directory is copied with all its
// content. The source itself is followed when it is a symbolic link, so the destination is
// always a plain file or directory of this copy; symbolic links inside a directory are copied
// as links. Permission bits are kept, without set-user-ID, set-group-ID and sticky bits.
HelperResult copyItem(const std::filesystem::path& source,
                      const std::filesystem::path& destination);

// Sets the permission bits of the path, which the caller created (never a symbolic link).
HelperResult setPermissions(const std::filesystem::path& path, mode_t mode);

// Replaces `target` with `bytes` so that a reader sees the old or the new file, never a partial
// one: a fresh file in the same directory with the given mode, flushed to disk, renamed over
// the target; then the directory is flushed. On failure the target is untouched and the
// temporary file removed.
HelperResult writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                 mode_t mode);

} // namespace orv::privileged::files
