#include "core/ApiAuthConfigWatcher.hpp"

#include "core/DeviceTokens.hpp"
#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/DeviceTokenRecords.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/post.hpp>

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
                                           platform::ServicesLoop& loop,
                                           std::shared_ptr<DeviceTokens> tokens)
    : ApiAuthConfigWatcher(std::move(store), std::move(logger), loop,
                           platform::makeDirectoryWatcher, std::move(tokens)) {}

ApiAuthConfigWatcher::ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                                           std::shared_ptr<FileLogger> logger,
                                           platform::ServicesLoop& loop,
                                           platform::DirectoryWatcherFactory makeStream,
                                           std::shared_ptr<DeviceTokens> tokens)
    : store(std::move(store)), logger(std::move(logger)), tokens(std::move(tokens)),
      makeStream(std::move(makeStream)), loop(loop), label(queueLabelFor()),
      strand(loop.makeStrand()), debounceTimer(strand) {}

ApiAuthConfigWatcher::~ApiAuthConfigWatcher() {
    stop();
}

void ApiAuthConfigWatcher::start() {
    bool started = false;
    bool alreadyRunning = false;
    loop.runAndWait([&] {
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
            directory, strand,
            [this](const std::vector<std::filesystem::path>& paths) { handleEventBatch(paths); });
        if (result) {
            stream = std::move(candidate);
            started = true;
        }
    });
    if (alreadyRunning) {
        return;
    }
    logger->log(started ? "Watching api-auth.json for changes"
                        : "Failed to create FSEventStream for api-auth.json");
}

void ApiAuthConfigWatcher::stop() {
    loop.runAndWait([&] {
        cancelPendingReload();
        if (stream) {
            // After this no new batch is delivered.
            stream->stop();
            stream.reset();
        }
    });
}

bool ApiAuthConfigWatcher::isReloadPending() {
    bool pending = false;
    loop.runAndWait([&] { pending = reloadPending; });
    return pending;
}

void ApiAuthConfigWatcher::reloadNow(std::string why) {
    boost::asio::post(strand, [this, line = "Reloading api-auth.json (" + why + ")"] {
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
    bool passwordFile = false;
    bool tokenFile = false;
    for (const auto& path : paths) {
        passwordFile = passwordFile || path.filename() == target;
        tokenFile = tokenFile || path.filename() == DeviceTokenRecords::fileName;
    }
    if (tokenFile && tokens)
        tokens->refresh();
    if (passwordFile) {
        scheduleReload(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(debounceInterval)),
                       0);
    }
}

// A new event postpones the reload (and restarts the retries); stop() cancels it.
void ApiAuthConfigWatcher::scheduleReload(std::chrono::steady_clock::duration delay,
                                          std::size_t retry) {
    cancelPendingReload();
    reloadPending = true;
    const auto number = ++scheduled;
    debounceTimer.expires_after(delay);
    // The timer is the watcher's own and stop() cancels it on the strand, so the handler never
    // outlives what it uses.
    debounceTimer.async_wait([this, number, retry](const boost::system::error_code& ec) {
        if (ec || number != scheduled || !reloadPending)
            return;
        reload("Reloading api-auth.json", retry);
    });
}

void ApiAuthConfigWatcher::reload(const std::string& line, std::size_t retry) {
    reloadPending = false;
    logger->log(line);
    if (store->load() == ApiAuthConfigStore::LoadResult::keptPrevious &&
        retry < std::size(retryDelays)) {
        scheduleReload(retryDelays[retry], retry + 1);
    }
}

void ApiAuthConfigWatcher::cancelPendingReload() {
    if (reloadPending) {
        reloadPending = false;
        ++scheduled;
        debounceTimer.cancel();
    }
}

} // namespace orv
