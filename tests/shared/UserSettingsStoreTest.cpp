#include "OrvaneShared/UserSettingsStore.hpp"

#include "OrvaneShared/Constants.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace orv;
using orv::test::entryNames;
using orv::test::readFile;
using orv::test::TemporaryDirectory;
using orv::test::writeFile;
using ::testing::ElementsAre;

const UserSettings defaults{false, false};

TEST(UserSettingsStore, MissingFileGivesDefaults) {
    TemporaryDirectory dir;
    UserSettingsStore store(dir / "user-settings.json");
    EXPECT_EQ(store.load(), defaults);
    EXPECT_TRUE(entryNames(dir.path()).empty()); // loading creates nothing
}

TEST(UserSettingsStore, LoadAcceptsOnlyWholeRecords) {
    struct Case {
        const char* what;
        std::string content;
        UserSettings expected;
    };
    const std::vector<Case> table = {
        {"both keys", R"({"apiPasswordEnabled":true,"hideTrayIcon":true})", {true, true}},
        {"both keys and another",
         R"({"hideTrayIcon":true,"theme":"dark","apiPasswordEnabled":false})",
         {true, false}},
        {"only hideTrayIcon", R"({"hideTrayIcon":true})", defaults},
        {"only apiPasswordEnabled", R"({"apiPasswordEnabled":true})", defaults},
        {"null value", R"({"hideTrayIcon":true,"apiPasswordEnabled":null})", defaults},
        {"text instead of boolean", R"({"hideTrayIcon":"true","apiPasswordEnabled":true})",
         defaults},
        {"number instead of boolean", R"({"hideTrayIcon":1,"apiPasswordEnabled":true})", defaults},
        {"empty file", "", defaults},
        {"not JSON", "hideTrayIcon=true", defaults},
        {"array", "[true,true]", defaults},
    };
    TemporaryDirectory dir;
    const auto file = dir / "user-settings.json";
    UserSettingsStore store(file);
    for (const auto& c : table) {
        writeFile(file, c.content);
        EXPECT_EQ(store.load(), c.expected) << c.what;
    }
}

TEST(UserSettingsStore, SaveThenLoadRoundTripsWithSortedCompactKeys) {
    TemporaryDirectory dir;
    const auto file = dir / "user-settings.json";
    UserSettingsStore store(file);
    for (const UserSettings settings : {UserSettings{true, false}, UserSettings{false, true},
                                        UserSettings{true, true}, UserSettings{false, false}}) {
        ASSERT_TRUE(store.save(settings));
        EXPECT_EQ(store.load(), settings);
        EXPECT_EQ(UserSettingsStore(file).load(), settings); // another store reads it too
    }
    ASSERT_TRUE(store.save({true, false}));
    EXPECT_EQ(readFile(file), R"({"apiPasswordEnabled":false,"hideTrayIcon":true})");
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user-settings.json"));
}

TEST(UserSettingsStore, SaveCreatesTheSettingsDirectoryOfAHome) {
    TemporaryDirectory home;
    const auto file = Paths::userSettingsFile(home.path());
    ASSERT_FALSE(std::filesystem::exists(file.parent_path()));
    UserSettingsStore store(file);
    ASSERT_TRUE(store.save({false, true}));
    EXPECT_TRUE(std::filesystem::is_directory(Paths::userSettingsDirectory(home.path())));
    EXPECT_EQ(file.filename(), "user-settings.json");
    EXPECT_EQ(store.load(), (UserSettings{false, true}));
}

TEST(UserSettingsStore, ParentThatIsARegularFileFailsWithTheFileSystemError) {
    TemporaryDirectory dir;
    writeFile(dir / "blocker", "keep me");
    UserSettingsStore store(dir / "blocker" / "user-settings.json");
    const auto result = store.save({true, true});
    ASSERT_FALSE(result);
    EXPECT_NE(&result.error().category(), &userSettingsStoreErrorCategory());
    EXPECT_TRUE(result.error() == std::errc::not_a_directory ||
                result.error() == std::errc::file_exists)
        << result.error().message();
    EXPECT_EQ(store.load(), defaults);
    EXPECT_EQ(readFile(dir / "blocker"), "keep me");
}

TEST(UserSettingsStore, TargetThatIsADirectoryFailsWithWriteFailed) {
    TemporaryDirectory dir;
    std::filesystem::create_directory(dir / "user-settings.json");
    UserSettingsStore store(dir / "user-settings.json");
    const auto result = store.save({true, true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UserSettingsStoreError::writeFailed);
    EXPECT_STREQ(result.error().category().name(), "orv.UserSettingsStoreError");
    EXPECT_EQ(store.load(), defaults);
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user-settings.json"));
}

TEST(UserSettingsStore, FailedWriteLeavesTheOldFileIntact) {
    TemporaryDirectory dir;
    const auto file = dir / "user-settings.json";
    const std::string old = R"({"apiPasswordEnabled":true,"hideTrayIcon":true})";
    writeFile(file, old);
    // In a child whose files may not grow beyond a few bytes, so only the write fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto result = UserSettingsStore(file).save({false, false});
        ::_exit(!result && result.error() == UserSettingsStoreError::writeFailed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(UserSettingsStore(file).load(), (UserSettings{true, true}));
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("user-settings.json"));
}

// Loads running next to saves of the same store never see a partial file (which would
// read as the defaults).
TEST(UserSettingsStore, ConcurrentLoadsSeeOnlyWholeFiles) {
    TemporaryDirectory dir;
    UserSettingsStore store(dir / "user-settings.json");
    const UserSettings a{true, false};
    const UserSettings b{false, true};
    ASSERT_TRUE(store.save(a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto seen = store.load();
                if (seen != a && seen != b) {
                    ++bad;
                }
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 30; ++i) {
            if (!store.save(i % 2 ? a : b)) {
                ++bad;
            }
        }
    });
    writer.join();
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(store.load(), a);
}

} // namespace
