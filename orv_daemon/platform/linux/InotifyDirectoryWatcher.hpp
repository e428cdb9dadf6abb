#pragma once

#include "platform/DirectoryWatcher.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orv::platform {

// DirectoryWatcher on inotify. inotify is not recursive, so every directory of
// the tree gets its own watch; a reader thread blocks in poll() on the inotify
// descriptor and an eventfd used to stop it, and posts one batch per read.
//
// The parent of the watched directory is watched too (for creations of the
// directory's own name only), so that removing the directory and creating it
// again, or renaming another directory onto its name, resumes watching.
class InotifyDirectoryWatcher final : public DirectoryWatcher {
public:
    InotifyDirectoryWatcher() = default;
    ~InotifyDirectoryWatcher() override;

    std::expected<void, std::error_code> start(const std::filesystem::path& directory, SerialQueue& queue,
                                               BatchHandler handler) override;
    void stop() override;

private:
    using Batch = std::vector<std::filesystem::path>;

    void readLoop();
    void handleEvents(const char* buffer, std::size_t length, Batch& batch);
    // Adds watches for `directory` and every directory below it. With
    // `reportEntries`, every entry found on the way is appended to `batch`.
    std::error_code watchTree(const std::filesystem::path& directory, bool reportEntries, Batch& batch);
    int addWatch(const std::filesystem::path& directory, bool followSymlink);
    void unwatchTree(const std::filesystem::path& directory);
    void rootLost(Batch& batch);
    void closeDescriptors() noexcept;

    // Written by start() before the reader thread exists and by the reader
    // thread afterwards; stop() touches them only after joining it.
    std::filesystem::path root;
    int inotifyFd = -1;
    int wakeFd = -1;
    int parentWatch = -1;
    int rootWatch = -1;
    std::unordered_map<int, std::filesystem::path> watches;
    SerialQueue* queue = nullptr;
    BatchHandler handler;
    std::thread reader;
    std::mutex lifecycle; // serialises start() and stop()
};

} // namespace orv::platform
