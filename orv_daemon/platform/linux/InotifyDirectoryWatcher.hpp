#pragma once

#include "platform/DirectoryWatcher.hpp"

#include <memory>

namespace orv::platform {

// DirectoryWatcher on inotify. inotify is not recursive, so every directory of
// the tree gets its own watch. The inotify descriptor is watched on the given
// strand of the services loop (no thread of its own): when it becomes readable,
// everything it holds is read and handed on as one batch.
//
// The parent of the watched directory is watched too (for creations of the
// directory's own name only), so that removing the directory and creating it
// again, or renaming another directory onto its name, resumes watching.
class InotifyDirectoryWatcher final : public DirectoryWatcher {
public:
    InotifyDirectoryWatcher() = default;
    ~InotifyDirectoryWatcher() override;

    std::expected<void, std::error_code> start(const std::filesystem::path& directory,
                                               boost::asio::any_io_executor executor,
                                               BatchHandler handler) override;
    void stop() override;

private:
    struct Impl;
    // Shared with the pending wait on the descriptor, which may complete after stop().
    std::shared_ptr<Impl> impl;
};

} // namespace orv::platform
