#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace orv::platform {

// Watches one directory and the tree below it and reports, in batches, the
// paths that file-system events named: entries created, written, moved in or
// out, deleted, or whose attributes changed. Event kinds are not reported; a
// client that cares about a file compares the last path component.
//
// When a directory appears inside the tree (or the watched directory itself is
// created again after it was removed), its existing entries are reported as
// well, because they may have been created before watching them was possible.
class DirectoryWatcher {
public:
    using BatchHandler = std::function<void(const std::vector<std::filesystem::path>& paths)>;

    virtual ~DirectoryWatcher() = default;

    // Starts watching `directory`. Every batch is handed to `handler` on
    // `executor` (a strand of the services loop), one at a time and in order. A
    // directory that does not exist yet is watched from the moment it is created,
    // as long as its parent exists. Call start and stop on the loop's thread (or
    // while no thread runs the loop).
    virtual std::expected<void, std::error_code> start(const std::filesystem::path& directory,
                                                       boost::asio::any_io_executor executor,
                                                       BatchHandler handler) = 0;

    // Stops watching. Once it returns no further batch is delivered. Safe to call
    // more than once.
    virtual void stop() = 0;
};

using DirectoryWatcherFactory = std::function<std::unique_ptr<DirectoryWatcher>()>;

// The implementation for the operating system this build targets.
std::unique_ptr<DirectoryWatcher> makeDirectoryWatcher();

} // namespace orv::platform
