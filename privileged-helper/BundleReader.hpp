// Reading the bundle the daemon is installed from, so that only what root controls reaches the
// root daemon, and what is copied is what was checked.
//
// The bundle's path is walked from "/" one name at a time, and everything below it one name at
// a time too, each step relative to the directory opened before and never following a
// symbolic link. Every directory on the way from "/" to an item, and every file, directory and
// symbolic link of an item, must belong to the trusted owner (root) and must not be writable by
// group or others; an item itself must not be a symbolic link; a symbolic link inside a
// directory item must lead to something inside that item. Anything else is refused with code
// missingResource, naming the path and why. Because nobody but root can change such a tree,
// what a check found is what a later copy reads.
#pragma once

#include "Descriptor.hpp"
#include "HelperError.hpp"

#include <expected>
#include <filesystem>
#include <sys/types.h>

namespace orv::privileged {

enum class ItemKind { file, directory };

class BundleReader {
public:
    // Opens the bundle directory. A bundle that is not there gives code missingResource ("The
    // bundle path does not exist: PATH"); an untrusted directory on the way gives
    // missingResource as well; other failures are the file system's errors. `bundle` must be
    // absolute; it is used as it is written, after lexical normalisation.
    static std::expected<BundleReader, HelperErrorRecord> open(const std::filesystem::path& bundle,
                                                               uid_t trustedOwner = 0);

    // Whether anything (of any kind) is at `item`, a path relative to the bundle.
    bool has(const std::filesystem::path& item) const;

    // Checks the directories from the bundle to `item`, and the item with everything in it.
    HelperResult check(const std::filesystem::path& item, ItemKind kind) const;

    // Checks as `check` does while copying the item to `destination`, which must not exist
    // (its parent must). Copies get the item's permission bits without write permission for
    // group and others and without set-user-ID, set-group-ID and sticky bits; symbolic links
    // are copied as links.
    HelperResult copy(const std::filesystem::path& item, ItemKind kind,
                      const std::filesystem::path& destination) const;

    const std::filesystem::path& path() const { return path_; }

private:
    BundleReader(Descriptor bundle, std::filesystem::path path, uid_t trustedOwner)
        : bundle_(std::move(bundle)), path_(std::move(path)), trustedOwner_(trustedOwner) {}

    HelperResult walk(const std::filesystem::path& item, ItemKind kind,
                      const std::filesystem::path* destination) const;

    Descriptor bundle_;
    std::filesystem::path path_;
    uid_t trustedOwner_;
};

} // namespace orv::privileged
