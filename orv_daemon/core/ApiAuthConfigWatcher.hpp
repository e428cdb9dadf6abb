#pragma once

#include "platform/DirectoryWatcher.hpp"
#include "platform/ServicesLoop.hpp"

#include <boost/asio/basic_waitable_timer.hpp>

#include <cstdint>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orv {

class ApiAuthConfigStore;
class DeviceTokens;
class FileLogger;

// Reloads the password store when api-auth.json changes on disk, a quarter of a
// second after the last event that named it, so that the bursts produced by one
// save (write, rename, attribute change) cause a single reload. The paired devices'
// tokens, when given, are looked at again at once when an event names
// device-tokens.json (they also look themselves before each check).
//
// A reload that finds the file unusable (half written, out of descriptors) keeps
// the record in force and is tried again after 1, 2 and 4 seconds, since the
// cause may pass without another event naming the file.
//
// The directory watcher, the debounce timer and the reloads all run on one strand
// of the services loop; start() and stop() run on the loop's thread (from
// elsewhere they wait for it), so nothing races with an event batch and no reload
// starts once stop() has returned. The debounce is pacing, not a time of day: its
// timer is on the monotonic clock.
class ApiAuthConfigWatcher {
public:
    // The watcher's queue is a strand on `loop`, which must outlive the watcher.
    ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                         std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                         std::shared_ptr<DeviceTokens> tokens = nullptr);
    // `makeStream` creates the file-system event source when start() runs.
    ApiAuthConfigWatcher(std::shared_ptr<ApiAuthConfigStore> store,
                         std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                         platform::DirectoryWatcherFactory makeStream,
                         std::shared_ptr<DeviceTokens> tokens = nullptr);
    ~ApiAuthConfigWatcher();

    ApiAuthConfigWatcher(const ApiAuthConfigWatcher&) = delete;
    ApiAuthConfigWatcher& operator=(const ApiAuthConfigWatcher&) = delete;

    // Watches the configuration directory and logs the outcome. A failure is
    // logged and leaves the watcher idle; the daemon runs on without reloads.
    void start();
    // Cancels a pending reload and releases the event source.
    void stop();

    // Reloads now, on the watcher's queue, logging "Reloading api-auth.json ({why})"
    // (SIGHUP asks for this). Does nothing once stopped.
    void reloadNow(std::string why);

    // Whether a reload is scheduled and has not run yet.
    bool isReloadPending();
    const std::string& queueLabel() const noexcept { return label; }

private:
    void handleEventBatch(const std::vector<std::filesystem::path>& paths);
    void scheduleReload(std::chrono::steady_clock::duration delay, std::size_t retry);
    void reload(const std::string& line, std::size_t retry);
    void cancelPendingReload();

    std::shared_ptr<ApiAuthConfigStore> store;
    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<DeviceTokens> tokens;
    platform::DirectoryWatcherFactory makeStream;
    platform::ServicesLoop& loop;
    std::string label;
    platform::ServicesLoop::Strand strand;
    std::unique_ptr<platform::DirectoryWatcher> stream;
    // Armed while a reload is scheduled; a new schedule or stop() disarms it.
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      platform::ServicesLoop::Strand>
        debounceTimer;
    std::uint64_t scheduled = 0; // counts schedules; a timer whose number is old does nothing
    bool reloadPending = false;
    double debounceInterval = 0.25;
};

} // namespace orv
