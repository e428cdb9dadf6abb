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

// When a reload found the file unusable, it is tried again this long after the previous try.
constexpr std::chrono::seconds retryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};

} // namespace

ApiAuthConfigWatcher::ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                                           std::shared_ptr<FileLogger> logger,
                                           platform::ServicesLoop& loop)
    : ApiAuthConfigWatcher(std::move(store), std::move(logger), loop,
                           platform::makeDirectoryWatcher) {}

ApiAuthConfigWatcher::ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                                           std::shared_ptr<FileLogger> logger,
                                           platform::ServicesLoop& loop,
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
        auto result = candidate->start(
            directory, queue,
            [this](const std::vector<std::filesystem::path>& paths) { handleEventBatch(paths); });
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
    logger->log(started ? "Watching api-auth.json for changes"
                        : "Failed to create FSEventStream for api-auth.json");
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

void ApiAuthConfigWatcher::reloadNow(std::string why) {
    queue.async([this, line = "Reloading api-auth.json (" + why + ")"] {
        if (!stream) {
            return;
        }
        cancelPendingReload();
        reload(line, 0);
    });
}

void ApiAuthConfigWatcher::handleEventBatch(const std::vector<std::filesystem::path>& paths) {
    if (!stream) {
        return; // stopped: a late batch must not schedule anything
    }
    const auto target = Paths::apiAuthFile().filename();
    for (const auto& path : paths) {
        if (path.filename() == target) {
            scheduleReload(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(debounceInterval)),
                           0);
            return;
        }
    }
}

// A new event postpones the reload (and restarts the retries); stop() cancels it.
void ApiAuthConfigWatcher::scheduleReload(std::chrono::steady_clock::duration delay,
                                          std::size_t retry) {
    cancelPendingReload();
    // Runs on the queue, where stop() also runs and cancels it, and the queue goes before the
    // rest of the watcher: the item never outlives what it uses.
    auto item = std::make_shared<platform::WorkItem>(
        [this, retry] { reload("Reloading api-auth.json", retry); });
    debounceWorkItem = item;
    queue.asyncAfter(delay, std::move(item));
}

void ApiAuthConfigWatcher::reload(const std::string& line, std::size_t retry) {
    debounceWorkItem.reset();
    logger->log(line);
    if (store->load() == ApiAuthConfigStore::LoadResult::keptPrevious &&
        retry < std::size(retryDelays)) {
        scheduleReload(retryDelays[retry], retry + 1);
    }
}

void ApiAuthConfigWatcher::cancelPendingReload() {
    if (debounceWorkItem) {
        debounceWorkItem->cancel();
        debounceWorkItem.reset();
    }
}

} // namespace orv
