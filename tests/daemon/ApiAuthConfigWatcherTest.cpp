#include "core/ApiAuthConfigWatcher.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orv::platform::DirectoryWatcher;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* protectedRecord =
    R"({"passwordEnabled":true,"passwordHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","passwordSalt":"AAAAAAAAAAAAAAAAAAAAAA=="})";
constexpr const char* unprotectedRecord =
    R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})";

// How long to keep watching for a reload that must not happen: comfortably
// more than the 0.25 s debounce plus scheduling delays on a busy machine.
constexpr auto quietPeriod = 800ms;
// The longest a due reload may take on a loaded machine.
constexpr auto reloadDeadline = 1s;

// An event source driven by the test. It keeps the strand and handler it was started with even
// after stop(), so that a test can play a batch that was already on its way when stop() ran.
struct FakeEventSource {
    std::optional<std::error_code> startFailure;
    fs::path directory;
    boost::asio::any_io_executor executor;
    DirectoryWatcher::BatchHandler handler;
    bool stopped = false;

    void deliver(std::vector<fs::path> paths) {
        boost::asio::post(executor,
                          [handler = handler, paths = std::move(paths)] { handler(paths); });
    }
};

class FakeDirectoryWatcher final : public DirectoryWatcher {
public:
    explicit FakeDirectoryWatcher(std::shared_ptr<FakeEventSource> source)
        : source(std::move(source)) {}
    std::expected<void, std::error_code> start(const fs::path& directory,
                                               boost::asio::any_io_executor executor,
                                               BatchHandler handler) override {
        if (source->startFailure) {
            return std::unexpected(*source->startFailure);
        }
        source->directory = directory;
        source->executor = std::move(executor);
        source->handler = std::move(handler);
        return {};
    }
    void stop() override { source->stopped = true; }

private:
    std::shared_ptr<FakeEventSource> source;
};

using orv::test::writeFile;

// A real store and a real FileLogger writing into a private directory. The
// store's log callback doubles as a clock: each load() logs exactly one line,
// so its time stamps tell when each reload happened.
class ApiAuthConfigWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        configDirectory = base / "config";
        logDirectory = base / "logs";
        fs::create_directories(configDirectory);
        ::setenv("ORV_CONFIG_DIR", configDirectory.c_str(), 1);
        logger = std::make_shared<orv::FileLogger>(logDirectory);
        store = std::make_shared<orv::ApiAuthConfigStore>([this](std::string_view message) {
            std::lock_guard lock(mutex);
            loads.push_back(Clock::now());
            (void)message;
        });
    }

    void TearDown() override {
        watcher.reset();
        ::unsetenv("ORV_CONFIG_DIR");
    }

    void startWatcher() {
        watcher = std::make_unique<orv::ApiAuthConfigWatcher>(store, logger, loop);
        watcher->start();
    }

    void startWatcher(orv::platform::DirectoryWatcherFactory factory) {
        watcher =
            std::make_unique<orv::ApiAuthConfigWatcher>(store, logger, loop, std::move(factory));
        watcher->start();
    }

    std::vector<Clock::time_point> recordedLoads() {
        std::lock_guard lock(mutex);
        return loads;
    }

    void forgetLoads() {
        std::lock_guard lock(mutex);
        loads.clear();
    }

    // Waits until `count` loads were recorded, or the deadline passed.
    bool waitForLoads(std::size_t count, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (recordedLoads().size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return recordedLoads().size() >= count;
    }

    std::vector<std::string> logLines() { return orv::test::readLogMessages(logDirectory); }

    std::size_t countLogLines(const std::string& message) {
        std::size_t count = 0;
        for (const auto& line : logLines()) {
            count += line == message ? 1 : 0;
        }
        return count;
    }

    // Expects exactly one reload, due at least the debounce interval after
    // `lastWrite` and within the deadline, and no second one afterwards.
    void expectSingleReloadAfter(Clock::time_point lastWrite, const char* what) {
        ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms)) << what << ": no reload";
        const auto delay = recordedLoads().front() - lastWrite;
        const auto delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        std::cout << "[ measured ] " << what << ": reload " << delayMs
                  << " ms after the last write\n";
        EXPECT_GE(delay, 250ms) << what;
        EXPECT_LE(delay, reloadDeadline) << what;
        std::this_thread::sleep_for(quietPeriod);
        EXPECT_EQ(recordedLoads().size(), 1u) << what;
        EXPECT_EQ(countLogLines("Reloading api-auth.json"), 1u) << what;
    }

    orv::test::TemporaryDirectory scratch{"orv-watcher"};
    const fs::path& base = scratch.path();
    orv::platform::ServicesLoop loop;
    fs::path configDirectory;
    fs::path logDirectory;
    std::shared_ptr<orv::FileLogger> logger;
    std::shared_ptr<orv::ApiAuthConfigStore> store;
    std::unique_ptr<orv::ApiAuthConfigWatcher> watcher;
    std::mutex mutex;
    std::vector<Clock::time_point> loads;
};

TEST_F(ApiAuthConfigWatcherTest, OneWriteReloadsOnceAfterTheDebounceAndTakesEffect) {
    startWatcher();
    EXPECT_EQ(countLogLines("Watching api-auth.json for changes"), 1u);
    EXPECT_EQ(watcher->queueLabel().substr(watcher->queueLabel().size() - 13), ".auth-watcher");
    ASSERT_FALSE(store->isProtectionActive());

    const auto written = Clock::now();
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    expectSingleReloadAfter(written, "one write");
    EXPECT_TRUE(store->isProtectionActive());

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Watching api-auth.json for changes");
    EXPECT_EQ(lines[1], "Reloading api-auth.json");
}

TEST_F(ApiAuthConfigWatcherTest, FiveWritesWithinAFifthOfASecondReloadOnceAfterTheLast) {
    startWatcher();
    Clock::time_point lastWrite;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(40ms);
        }
        lastWrite = Clock::now();
        writeFile(configDirectory / "api-auth.json",
                  i % 2 == 0 ? protectedRecord : unprotectedRecord);
    }
    expectSingleReloadAfter(lastWrite, "five writes");
    EXPECT_TRUE(store->isProtectionActive()); // the last write was protected
}

TEST_F(ApiAuthConfigWatcherTest, AtomicRenameOntoTheFileReloadsOnce) {
    writeFile(configDirectory / "api-auth.json", unprotectedRecord);
    store->load();
    startWatcher();
    forgetLoads();

    // The temporary file's own events name another file and must not count.
    const auto temporary = configDirectory / ".api-auth.json.tmp";
    writeFile(temporary, protectedRecord);
    const auto renamed = Clock::now();
    fs::rename(temporary, configDirectory / "api-auth.json");
    expectSingleReloadAfter(renamed, "atomic rename");
    EXPECT_TRUE(store->isProtectionActive());
}

TEST_F(ApiAuthConfigWatcherTest, DeletingTheFileReloadsOnceAndTurnsProtectionOff) {
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    store->load();
    ASSERT_TRUE(store->isProtectionActive());
    startWatcher();
    forgetLoads();

    const auto deleted = Clock::now();
    fs::remove(configDirectory / "api-auth.json");
    expectSingleReloadAfter(deleted, "delete");
    EXPECT_FALSE(store->isProtectionActive());
}

TEST_F(ApiAuthConfigWatcherTest, OtherFilesInTheDirectoryCauseNoReload) {
    startWatcher();
    for (const char* name :
         {"other.json", "api-auth.json.tmp", "api-auth.jsonx", "API-AUTH.JSON", "xapi-auth.json"}) {
        writeFile(configDirectory / name, protectedRecord);
    }
    fs::rename(configDirectory / "other.json", configDirectory / "renamed.json");
    fs::remove(configDirectory / "renamed.json");
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_TRUE(recordedLoads().empty());
    EXPECT_EQ(countLogLines("Reloading api-auth.json"), 0u);

    // The watcher was alive all along: the file itself still counts.
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    EXPECT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
}

TEST_F(ApiAuthConfigWatcherTest, StopCancelsAPendingReload) {
    startWatcher();
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    const auto deadline = Clock::now() + reloadDeadline;
    while (!watcher->isReloadPending() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(watcher->isReloadPending()) << "the write was not seen in time";
    watcher->stop();
    EXPECT_FALSE(watcher->isReloadPending());

    // Neither the cancelled reload nor later events may reload the store.
    writeFile(configDirectory / "api-auth.json", unprotectedRecord);
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_TRUE(recordedLoads().empty());
    EXPECT_EQ(countLogLines("Reloading api-auth.json"), 0u);
    EXPECT_FALSE(store->isProtectionActive());
}

TEST_F(ApiAuthConfigWatcherTest, DestroyingTheWatcherStopsIt) {
    startWatcher();
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    const auto deadline = Clock::now() + reloadDeadline;
    while (!watcher->isReloadPending() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(watcher->isReloadPending());
    watcher.reset();
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_TRUE(recordedLoads().empty());
}

TEST_F(ApiAuthConfigWatcherTest, FailedStartIsLoggedAndLeavesTheWatcherIdle) {
    // Neither the directory nor its parent exists, so there is nothing to watch.
    ::setenv("ORV_CONFIG_DIR", (base / "missing" / "config").c_str(), 1);
    startWatcher();
    EXPECT_EQ(countLogLines("Failed to create FSEventStream for api-auth.json"), 1u);
    EXPECT_EQ(countLogLines("Watching api-auth.json for changes"), 0u);
    watcher->stop(); // harmless on an idle watcher
    watcher.reset();
}

TEST_F(ApiAuthConfigWatcherTest, ADirectoryCreatedAfterStartIsWatchedFromItsCreation) {
    fs::remove(configDirectory);
    startWatcher();
    EXPECT_EQ(countLogLines("Watching api-auth.json for changes"), 1u);
    fs::create_directory(configDirectory);
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
    EXPECT_TRUE(store->isProtectionActive());
}

TEST_F(ApiAuthConfigWatcherTest, WatchingResumesWhenTheDirectoryIsRemovedAndCreatedAgain) {
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    store->load();
    startWatcher();
    forgetLoads();

    fs::remove_all(configDirectory);
    ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms)) << "removal not seen";
    EXPECT_FALSE(store->isProtectionActive());

    // Created again and written straight away, possibly before the watcher
    // noticed the new directory: the file must still be picked up.
    fs::create_directory(configDirectory);
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    ASSERT_TRUE(waitForLoads(2, reloadDeadline + 250ms)) << "write in the new directory not seen";
    EXPECT_TRUE(store->isProtectionActive());

    // A prepared directory renamed onto the configuration directory's name.
    const auto prepared = base / "prepared";
    fs::create_directory(prepared);
    writeFile(prepared / "api-auth.json", unprotectedRecord);
    fs::remove_all(configDirectory);
    fs::rename(prepared, configDirectory);
    const auto deadline = Clock::now() + 2s;
    while (store->isProtectionActive() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(store->isProtectionActive());

    // And it keeps working afterwards.
    forgetLoads();
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
    EXPECT_TRUE(store->isProtectionActive());
}

TEST_F(ApiAuthConfigWatcherTest, TheFileNameCountsInSubdirectoriesToo) {
    // The whole tree is watched, including directories created after start.
    startWatcher();
    fs::create_directories(configDirectory / "nested" / "deeper");
    writeFile(configDirectory / "nested" / "deeper" / "api-auth.json", protectedRecord);
    ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
    EXPECT_FALSE(store->isProtectionActive()); // the store reads only the top-level file
}

TEST_F(ApiAuthConfigWatcherTest, OnlyTheLastPathComponentDecidesAndLateBatchesAfterStopAreDropped) {
    auto source = std::make_shared<FakeEventSource>();
    startWatcher([source] { return std::make_unique<FakeDirectoryWatcher>(source); });
    EXPECT_EQ(source->directory, configDirectory);
    EXPECT_EQ(countLogLines("Watching api-auth.json for changes"), 1u);

    source->deliver(
        {configDirectory / "other.json", configDirectory / "api-auth.json.tmp", configDirectory});
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_TRUE(recordedLoads().empty());

    // One batch naming the file several times, among other paths: one reload.
    source->deliver({configDirectory / "other.json", configDirectory / "api-auth.json",
                     configDirectory / "api-auth.json"});
    ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(recordedLoads().size(), 1u);

    // A batch that reaches the queue only after stop() must not schedule a reload.
    watcher->stop();
    EXPECT_TRUE(source->stopped);
    forgetLoads();
    source->deliver({configDirectory / "api-auth.json"});
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_TRUE(recordedLoads().empty());
    EXPECT_FALSE(watcher->isReloadPending());
}

// A reload that finds the file unusable (here: truncated by an in-place rewrite) keeps the
// record in force and tries again by itself, since no further event may come (the file was
// unreadable for want of descriptors, say).
TEST_F(ApiAuthConfigWatcherTest, AnUnusableFileIsTriedAgainWithoutAnotherEvent) {
    const auto file = configDirectory / "api-auth.json";
    writeFile(file, protectedRecord);
    store->load();
    ASSERT_TRUE(store->isProtectionActive());
    auto source = std::make_shared<FakeEventSource>();
    startWatcher([source] { return std::make_unique<FakeDirectoryWatcher>(source); });
    forgetLoads();

    writeFile(file, "");
    source->deliver({file});
    ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
    EXPECT_TRUE(store->isProtectionActive());

    writeFile(file, unprotectedRecord); // no event for this change
    const auto deadline = Clock::now() + 10s;
    while (store->isProtectionActive() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(store->isProtectionActive());
    // Once a retry succeeded, nothing more is retried.
    const auto reloads = countLogLines("Reloading api-auth.json");
    EXPECT_GE(reloads, 2u);
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(countLogLines("Reloading api-auth.json"), reloads);
}

// A daemon that starts with a password file it cannot use (here: enabled, with no hash and
// salt) refuses every password, which is what the password guard sees through
// isProtectionActive and verify, until a usable file arrives; an unusable one in between keeps
// the refusal. Any usable outcome lifts it: a protected file, an unprotected one, no file.
TEST_F(ApiAuthConfigWatcherTest,
       AStartWithAnUnusableFileRefusesEveryPasswordUntilAUsableOneArrives) {
    const auto file = configDirectory / "api-auth.json";
    struct Case {
        const char* what;
        std::optional<std::string> arriving; // no value: the file is deleted
        bool protectionActive;
    };
    const std::vector<Case> cases{
        {"a protected file", std::string(protectedRecord), true},
        {"an unprotected file", std::string(unprotectedRecord), false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        watcher.reset();
        store = std::make_shared<orv::ApiAuthConfigStore>([this](std::string_view) {
            std::lock_guard lock(mutex);
            loads.push_back(Clock::now());
        });
        writeFile(file, R"({"passwordEnabled":true,"passwordHash":"","passwordSalt":""})");
        ASSERT_EQ(store->load(), orv::ApiAuthConfigStore::LoadResult::refusing);
        auto source = std::make_shared<FakeEventSource>();
        startWatcher([source] { return std::make_unique<FakeDirectoryWatcher>(source); });
        EXPECT_TRUE(store->isProtectionActive());
        EXPECT_FALSE(store->verify(""));
        EXPECT_FALSE(store->verify("anything"));

        forgetLoads();
        writeFile(file, "{\"passwordEnabled\":true");
        source->deliver({file});
        ASSERT_TRUE(waitForLoads(1, reloadDeadline + 250ms));
        EXPECT_TRUE(store->isProtectionActive()) << "an unusable reload keeps the refusal";
        EXPECT_FALSE(store->verify("anything"));

        if (c.arriving) {
            writeFile(file, *c.arriving);
        } else {
            fs::remove(file);
        }
        source->deliver({file});
        const auto deadline = Clock::now() + 10s;
        while (store->isProtectionActive() != c.protectionActive && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(store->isProtectionActive(), c.protectionActive);
        EXPECT_EQ(store->verify("anything"), !c.protectionActive);
    }
}

TEST_F(ApiAuthConfigWatcherTest, ReloadNowReloadsAtOnceUntilStopped) {
    auto source = std::make_shared<FakeEventSource>();
    startWatcher([source] { return std::make_unique<FakeDirectoryWatcher>(source); });
    writeFile(configDirectory / "api-auth.json", protectedRecord);
    watcher->reloadNow("SIGHUP");
    ASSERT_TRUE(waitForLoads(1, reloadDeadline));
    EXPECT_TRUE(store->isProtectionActive());
    EXPECT_EQ(countLogLines("Reloading api-auth.json (SIGHUP)"), 1u);

    watcher->stop();
    watcher->reloadNow("SIGHUP");
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(recordedLoads().size(), 1u);
}

TEST_F(ApiAuthConfigWatcherTest, AnEventSourceThatFailsToStartIsLoggedOnce) {
    auto source = std::make_shared<FakeEventSource>();
    source->startFailure = std::make_error_code(std::errc::too_many_files_open);
    startWatcher([source] { return std::make_unique<FakeDirectoryWatcher>(source); });
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"Failed to create FSEventStream for api-auth.json"});
    EXPECT_FALSE(watcher->isReloadPending());
}

} // namespace
