#include "core/ApiAuthConfigWatcher.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <chrono>
#include <string>

namespace orv {

namespace {

std::string queueLabelFor() {
    return std::string(LaunchdIdentifiers::daemonLabel) + ".auth-watcher";
}

} // namespace

ApiAuthConfigWatcher::ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                                           std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop)
    : ApiAuthConfigWatcher(std::move(store), std::move(logger), loop, platform::makeDirectoryWatcher) {}

ApiAuthConfigWatcher::ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                                           std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                                           platform::DirectoryWatcherFactory makeStream)
    : store(std::move(store)), logger(std::move(logger)), makeStream(std::move(makeStream)),
      queue(queueLabelFor(), loop) {}

ApiAuthConfigWatcher::~ApiAuthConfigWatcher() {
    stop();
}

void ApiAuthConfigWatcher::start() {
    bool started = false;
    bool alreadyRunning = false;
    queue.sync([&] {
        if (stream) {
            alreadyRunning = true;
            return;
        }
        // The directory that holds the file, not the file itself: the file is
        // replaced by rename on every save, so its inode does not last.
        const std::filesystem::path directory = Paths::configDirectory();
        auto candidate = makeStream ? makeStream() : nullptr;
        if (!candidate) {
            return;
        }
        auto result = candidate->start(directory, queue, [this](const std::vector<std::filesystem::path>& paths) {
            handleEventBatch(paths);
        });
        if (result) {
            stream = std::move(candidate);
            started = true;
        }
    });
    if (alreadyRunning) {
        return;
    }
    // Logged after leaving the queue: a line is never written while holding up
    // the queue's other work on the caller's behalf.
    logger->log(started ? "Watching api-auth.json for changes" : "Failed to create FSEventStream for api-auth.json");
}

void ApiAuthConfigWatcher::stop() {
    queue.sync([&] {
        cancelPendingReload();
        if (stream) {
            // After this no new batch is queued; batches queued before it see
            // no stream and are dropped by handleEventBatch.
            stream->stop();
            stream.reset();
        }
    });
}

bool ApiAuthConfigWatcher::isReloadPending() {
    bool pending = false;
    queue.sync([&] { pending = debounceWorkItem && debounceWorkItem->isPending(); });
    return pending;
}

void ApiAuthConfigWatcher::handleEventBatch(const std::vector<std::filesystem::path>& paths) {
    if (!stream) {
        return; // stopped: a late batch must not schedule anything
    }
    const auto target = Paths::apiAuthFile().filename();
    for (const auto& path : paths) {
        if (path.filename() == target) {
            scheduleReload();
            return;
        }
    }
}

void ApiAuthConfigWatcher::scheduleReload() {
    cancelPendingReload();
    // The task holds the store and the logger, not the watcher, so it never
    // reaches into a watcher that is going away.
    auto item = std::make_shared<platform::WorkItem>([store = store, logger = logger] {
        logger->log("Reloading api-auth.json");
        store->load();
    });
    debounceWorkItem = item;
    const auto delay = std::chrono::duration_cast<platform::SerialQueue::Clock::duration>(
        std::chrono::duration<double>(debounceInterval));
    queue.asyncAfter(delay, std::move(item));
}

void ApiAuthConfigWatcher::cancelPendingReload() {
    if (debounceWorkItem) {
        debounceWorkItem->cancel();
        debounceWorkItem.reset();
    }
}

} // namespace orv
