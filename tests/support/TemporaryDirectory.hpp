// A uniquely named directory under the system's temporary directory, removed with everything
// in it at the end of its scope; the one place the tests make such directories.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orv::test {

// Makes <temporary directory>/<prefix>-XXXXXX (mode 0700) and returns its path. For fixtures
// that remove the directory themselves, in their own order; everyone else uses
// TemporaryDirectory.
inline std::filesystem::path makeTemporaryDirectory(std::string_view prefix = "orv-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    return pattern;
}

// Removes a directory tree, even one in which a test took away the owner's permissions.
inline void removeDirectoryTree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove_all(path, ignored);
    if (!ignored) {
        return;
    }
    ignored.clear();
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::recursive_directory_iterator it(path, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path, ignored);
}

class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix = "orv-test")
        : path_(makeTemporaryDirectory(prefix)) {}
    ~TemporaryDirectory() { removeDirectoryTree(path_); }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }
    // The path of `name` in the directory, as a string (for command lines and environments).
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace orv::test
