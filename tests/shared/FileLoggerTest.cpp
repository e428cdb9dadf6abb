#include "OrvaneShared/FileLogger.hpp"

#include "OrvaneShared/Constants.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using test::readFile;
using test::TemporaryDirectory;
using test::writeFile;

Clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return Clock::from_time_t(::timegm(&fields));
}

// POSIX zone strings need no zone database on the machine.
void setTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// A clock the test moves by hand; safe to read from several threads.
class ManualClock {
public:
    explicit ManualClock(Clock::time_point start) : now_(start) {}
    void set(Clock::time_point time) { now_.store(time); }
    FileLogger::Clock function() {
        return [this] { return now_.load(); };
    }

private:
    std::atomic<Clock::time_point> now_;
};

std::set<std::string> fileNames(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { setTimeZone("UTC0"); }

    TemporaryDirectory temp;
};

TEST_F(FileLoggerTest, FirstLineCreatesDirectoryAndDayFileWithoutEcho) {
    const fs::path logs = temp / "nested/logs";
    ManualClock clock(utc(2026, 3, 5, 12, 34, 56));
    FileLogger logger(logs, clock.function());
    EXPECT_FALSE(fs::exists(logs)) << "construction must not touch the disk";

    ::testing::internal::CaptureStderr();
    logger.log("Orvane Server daemon started");
    logger.log("second line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(fileNames(logs), std::set<std::string>{"worker-20260305.log"});
    EXPECT_EQ(readFile(logs / "worker-20260305.log"),
              "[2026-03-05 12:34:56] Orvane Server daemon started\n"
              "[2026-03-05 12:34:56] second line\n");
}

TEST_F(FileLoggerTest, MessagesAreWrittenUnchanged) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "[2026-03-05 07:08:09] plain\n"},
        {"", "[2026-03-05 07:08:09] \n"},
        {"trailing\n", "[2026-03-05 07:08:09] trailing\n\n"},
        {"two\nlines", "[2026-03-05 07:08:09] two\nlines\n"},
        {"Caf\xC3\xA9 \xE2\x9C\x93 /path",
         "[2026-03-05 07:08:09] Caf\xC3\xA9 \xE2\x9C\x93 /path\n"},
    };
    ManualClock clock(utc(2026, 3, 5, 7, 8, 9));
    FileLogger logger(temp.path(), clock.function());
    std::string expected;
    for (const Case& c : cases) {
        logger.log(c.message);
        expected += c.expected;
    }
    EXPECT_EQ(readFile(temp / "worker-20260305.log"), expected);
}

TEST_F(FileLoggerTest, SwitchesFileAtLocalMidnightNotUtcMidnight) {
    struct Case {
        const char* zone;
        Clock::time_point beforeMidnight; // 23:59:59 local
        std::string oldDay;
        std::string newDay;
        std::string beforeStamp;
    };
    const std::vector<Case> cases = {
        // UTC+3: local midnight is 21:00 UTC of the previous UTC day.
        {"XST-3", utc(2026, 3, 5, 20, 59, 59), "20260305", "20260306", "2026-03-05 23:59:59"},
        // UTC-5: local midnight is 05:00 UTC of the next UTC day.
        {"YST+5", utc(2026, 3, 6, 4, 59, 59), "20260305", "20260306", "2026-03-05 23:59:59"},
        // Central European summer time (UTC+2) from a rule, across a month boundary.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 7, 31, 21, 59, 59), "20260731", "20260801",
         "2026-07-31 23:59:59"},
        // Year boundary in UTC itself.
        {"UTC0", utc(2026, 12, 31, 23, 59, 59), "20261231", "20270101", "2026-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        TemporaryDirectory logs;
        setTimeZone(c.zone);
        ManualClock clock(c.beforeMidnight);
        FileLogger logger(logs.path(), clock.function());
        logger.log("before");
        clock.set(c.beforeMidnight + std::chrono::seconds(1));
        logger.log("after");

        const std::string oldFile = "worker-" + c.oldDay + ".log";
        const std::string newFile = "worker-" + c.newDay + ".log";
        EXPECT_EQ(fileNames(logs.path()), (std::set<std::string>{oldFile, newFile}));
        EXPECT_EQ(readFile(logs / oldFile), "[" + c.beforeStamp + "] before\n");
        EXPECT_THAT(readFile(logs / newFile), ::testing::EndsWith(" 00:00:00] after\n"));
    }
}

TEST_F(FileLoggerTest, TimeStampsKeepTheZoneOfCreationWhenTheProcessZoneChanges) {
    struct Case {
        const char* zone; // in force when the logger is created
        Clock::time_point time;
        std::string stamp; // in that zone, also after the process switched to UTC
    };
    const std::vector<Case> cases = {
        {"XST-3", utc(2026, 3, 5, 12, 0, 0), "2026-03-05 15:00:00"},
        // The zone's rules are kept, not just its offset at creation: winter and summer time.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 1, 15, 10, 0, 0), "2026-01-15 11:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 7, 15, 10, 0, 0), "2026-07-15 12:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        TemporaryDirectory logs;
        setTimeZone(c.zone);
        ManualClock clock(c.time);
        FileLogger logger(logs.path(), clock.function());
        setTimeZone("UTC0");
        logger.log("after the change");
        const std::string file =
            "worker-" + c.stamp.substr(0, 4) + c.stamp.substr(5, 2) + c.stamp.substr(8, 2) + ".log";
        EXPECT_EQ(readFile(logs / file), "[" + c.stamp + "] after the change\n");
    }
}

TEST_F(FileLoggerTest, NewDayPrunesToNewestFourteenAndLeavesOtherFilesAlone) {
    const std::set<std::string> unrelated = {
        "notes.txt",           "worker-20250101.txt",
        "Worker-20250102.log", "old-worker-20250103.log",
        "worker-20250104.LOG",
    };
    struct Case {
        std::string name;
        std::vector<std::string> extraLogNames;
        int newestDatedKept; // how many of the 20 dated files survive
    };
    const std::vector<Case> cases = {
        {"only dated files", {}, 14},
        // Letters sort above digits, so this name counts as the newest log file.
        {"name with letters", {"worker-abc.log"}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory logs;
        std::vector<std::string> dated;
        for (int day = 1; day <= 20; ++day) {
            char name[32];
            std::snprintf(name, sizeof name, "worker-202601%02d.log", day);
            dated.push_back(name);
            writeFile(logs / name, "old\n");
        }
        for (const std::string& name : c.extraLogNames) {
            writeFile(logs / name, "odd\n");
        }
        for (const std::string& name : unrelated) {
            writeFile(logs / name, "keep\n");
        }

        ManualClock clock(utc(2026, 1, 21, 0, 0, 1));
        FileLogger logger(logs.path(), clock.function());
        logger.log("new day");

        std::set<std::string> expected = unrelated;
        expected.insert(c.extraLogNames.begin(), c.extraLogNames.end());
        expected.insert(dated.end() - c.newestDatedKept, dated.end());
        expected.insert("worker-20260121.log");
        EXPECT_EQ(fileNames(logs.path()), expected);
        for (const std::string& name : unrelated) {
            EXPECT_EQ(readFile(logs / name), "keep\n") << name;
        }
    }
}

TEST_F(FileLoggerTest, PruningHappensOnlyWhenTheFileSwitches) {
    ManualClock clock(utc(2026, 1, 21, 10, 0, 0));
    FileLogger logger(temp.path(), clock.function());
    logger.log("first");
    // Files appearing later in the day are left alone until the next switch.
    for (int day = 1; day <= 20; ++day) {
        char name[32];
        std::snprintf(name, sizeof name, "worker-202512%02d.log", day);
        writeFile(temp / name, "old\n");
    }
    logger.log("second");
    EXPECT_EQ(fileNames(temp.path()).size(), 21u);

    clock.set(utc(2026, 1, 22, 0, 0, 0));
    logger.log("next day");
    // 14 kept: yesterday's file and the 13 newest December ones; plus the new day's file.
    EXPECT_EQ(fileNames(temp.path()).size(), 15u);
    EXPECT_TRUE(fs::exists(temp / "worker-20260121.log"));
    EXPECT_TRUE(fs::exists(temp / "worker-20251208.log"));
    EXPECT_FALSE(fs::exists(temp / "worker-20251207.log"));
}

TEST_F(FileLoggerTest, FallsBackToStandardErrorAndRetriesOnEveryLine) {
    // A regular file where a parent directory should be: creation fails even for root.
    writeFile(temp / "blocker", "");
    const fs::path logs = temp / "blocker/logs";
    ManualClock clock(utc(2026, 3, 5, 1, 2, 3));
    FileLogger logger(logs, clock.function());

    ::testing::internal::CaptureStderr();
    logger.log("one");
    logger.log("two");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[2026-03-05 01:02:03] one\n[2026-03-05 01:02:03] two\n");

    // Once the obstacle is gone, the next line opens the day's file.
    fs::remove(temp / "blocker");
    ::testing::internal::CaptureStderr();
    logger.log("three");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(logs / "worker-20260305.log"), "[2026-03-05 01:02:03] three\n");
}

TEST_F(FileLoggerTest, FailedWriteGoesToStandardError) {
    // The day's file has reached the largest size the process may write (a full disk, as far
    // as the logger can tell): every append fails with EFBIG.
    constexpr rlim_t limit = 64 * 1024;
    writeFile(temp / "worker-20260305.log", std::string(limit, 'x'));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    ManualClock clock(utc(2026, 3, 5, 1, 2, 3));
    FileLogger logger(temp.path(), clock.function());

    ::testing::internal::CaptureStderr();
    logger.log("disk full");
    logger.log("still full");
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(standardError, "[2026-03-05 01:02:03] disk full\n[2026-03-05 01:02:03] still full\n");
    EXPECT_EQ(fs::file_size(temp / "worker-20260305.log"), limit);
}

// A device in the day's file's place is written to, and keeps its own modes.
TEST_F(FileLoggerTest, ADeviceInTheFilesPlaceKeepsItsModes) {
    struct stat device {};
    if (::stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    const fs::path file = temp / "worker-20260305.log";
    if (::mknod(file.c_str(), S_IFCHR | 0600, device.st_rdev) != 0) {
        GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ManualClock clock(utc(2026, 3, 5, 1, 2, 3));
    FileLogger logger(temp.path(), clock.function());

    ::testing::internal::CaptureStderr();
    logger.log("disk full");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[2026-03-05 01:02:03] disk full\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(after.st_gid, ::getegid());
}

// A link named like the day's file leads nowhere: the file it points to (a root-only file, say)
// is neither written nor given the log files' modes. The lines go to standard error.
TEST_F(FileLoggerTest, ALinkNamedLikeTheDaysFileIsNotFollowed) {
    TemporaryDirectory elsewhere;
    const fs::path victim = elsewhere / "shadow";
    writeFile(victim, "root:secret\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    for (const fs::path& link : {temp / "worker-20260305.log", temp / "worker-20260306.log"})
        fs::create_symlink(victim, link);
    ManualClock clock(utc(2026, 3, 5, 23, 59, 59));
    FileLogger logger(temp.path(), clock.function());

    ::testing::internal::CaptureStderr();
    logger.log("today");
    clock.set(utc(2026, 3, 6, 0, 0, 0)); // and the next day's, at the switch
    logger.log("tomorrow");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[2026-03-05 23:59:59] today\n[2026-03-06 00:00:00] tomorrow\n");

    EXPECT_EQ(readFile(victim), "root:secret\n");
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(fs::is_symlink(temp / "worker-20260305.log"));
}

// A log directory that somebody else may change takes no log file: one line on standard error
// says why (once, however many lines follow), the lines go there too, nothing in the directory
// changes, and once the directory is put right the next line opens the day's file.
TEST_F(FileLoggerTest, ADirectoryOthersMayChangeTakesNoFile) {
    struct Case {
        std::string name;
        mode_t mode;
        uid_t owner;
        std::string reason;
    };
    const uid_t self = ::geteuid();
    const std::string selfName = self == 0 ? "root" : "uid " + std::to_string(self);
    std::vector<Case> cases = {
        {"group may write", 0770, self, "others may write to the log directory {} (mode 0770)"},
        {"others may write", 0757, self, "others may write to the log directory {} (mode 0757)"},
        {"anybody may write, sticky", 01777, self,
         "others may write to the log directory {} (mode 1777)"},
        {"set-group-ID, group may write", 02775, self,
         "others may write to the log directory {} (mode 2775)"},
    };
    if (self == 0) {
        cases.push_back({"another user's", 0750, 4321,
                         "the log directory {} belongs to uid 4321, not to root"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory base;
        const fs::path logs = base / "logs";
        fs::create_directory(logs);
        writeFile(logs / "worker-20260101.log", "old\n");
        ASSERT_EQ(::chmod(logs.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(logs.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ManualClock clock(utc(2026, 3, 5, 1, 2, 3));
        FileLogger logger(logs, clock.function());

        ::testing::internal::CaptureStderr();
        logger.log("one");
        logger.log("two");
        std::string reason = c.reason;
        reason.replace(reason.find("{}"), 2, logs.string());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Not writing a log file: " + reason +
                      "\n[2026-03-05 01:02:03] one\n[2026-03-05 01:02:03] two\n");
        EXPECT_EQ(fileNames(logs), std::set<std::string>{"worker-20260101.log"});
        struct stat status {};
        ASSERT_EQ(::stat(logs.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);

        ASSERT_EQ(::chown(logs.c_str(), self, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
        ::testing::internal::CaptureStderr();
        logger.log("three");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(readFile(logs / "worker-20260305.log"), "[2026-03-05 01:02:03] three\n");
    }
}

// The group that may read the logs when the process can give files that group.
std::optional<gid_t> expectedReaderGroup() {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    const struct group* entry = ::getgrnam(FileLogger::readerGroupName);
    return entry != nullptr ? entry->gr_gid : 0;
}

struct AccessCase {
    std::string name;
    std::optional<mode_t> directoryBefore; // no value: the logger creates it
    std::optional<mode_t> fileBefore;      // no value: the logger creates it
    mode_t umask;
};

TEST_F(FileLoggerTest, LogDirectoryAndFilesAreKeptReadableByTheReaderGroupOnly) {
    const std::vector<AccessCase> cases = {
        {"both new, usual umask", std::nullopt, std::nullopt, 022},
        {"both new, no umask", std::nullopt, std::nullopt, 0},
        {"world-readable directory and file", 0755, 0644, 022},
        {"world-writable file", 0755, 0666, 0},
        {"owner-only directory and file", 0700, 0600, 077},
        {"set-group-ID directory, executable file", 02755, 0755, 022},
    };
    const std::optional<gid_t> group = expectedReaderGroup();
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory base;
        const fs::path logs = base / "logs";
        const fs::path file = logs / "worker-20260305.log";
        if (c.directoryBefore) {
            fs::create_directory(logs);
            ASSERT_EQ(::chmod(logs.c_str(), *c.directoryBefore), 0);
        }
        if (c.fileBefore) {
            fs::create_directories(logs);
            writeFile(file, "[2026-03-05 00:00:00] earlier\n");
            ASSERT_EQ(::chmod(file.c_str(), *c.fileBefore), 0);
        }
        const mode_t saved = ::umask(c.umask);
        ManualClock clock(utc(2026, 3, 5, 8, 0, 0));
        {
            FileLogger logger(logs, clock.function());
            logger.log("line");
        }
        ::umask(saved);

        struct stat directory {};
        struct stat log {};
        ASSERT_EQ(::stat(logs.c_str(), &directory), 0);
        ASSERT_EQ(::stat(file.c_str(), &log), 0);
        EXPECT_EQ(directory.st_mode & 07777, 0750u);
        EXPECT_EQ(log.st_mode & 07777, 0640u);
        if (group) {
            EXPECT_EQ(directory.st_gid, *group);
            EXPECT_EQ(log.st_gid, *group);
        }
        EXPECT_THAT(readFile(file), ::testing::EndsWith("] line\n"));
    }
}

TEST_F(FileLoggerTest, EachNewDayFileGetsTheModeAndGroup) {
    const std::optional<gid_t> group = expectedReaderGroup();
    const mode_t saved = ::umask(0);
    ManualClock clock(utc(2026, 3, 5, 23, 59, 59));
    FileLogger logger(temp.path(), clock.function());
    logger.log("old day");
    // Somebody lets everybody read the directory during the day; the next switch closes it
    // again. (One that others may write to takes no file at all, see above.)
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    clock.set(utc(2026, 3, 6, 0, 0, 0));
    logger.log("new day");
    ::umask(saved);

    for (const fs::path& path : {temp.path(), temp / "worker-20260306.log"}) {
        SCOPED_TRACE(path.string());
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, fs::is_directory(path) ? 0750u : 0640u);
        if (group) {
            EXPECT_EQ(status.st_gid, *group);
        }
    }
}

// A sink sees every line; a line that no file takes goes to standard error only when no sink
// has already shown it there.
TEST_F(FileLoggerTest, SinksSeeEveryLineAndSpareStandardErrorTheSecondCopy) {
    struct Case {
        std::string name;
        bool fileWritable;
        std::vector<bool> sinkAnswers; // what each sink reports
        bool lineOnStandardError;
    };
    const std::vector<Case> cases = {
        {"file, one sink", true, {false}, false},
        {"file, sink shows it", true, {true}, false},
        {"no file, no sink", false, {}, true},
        {"no file, sink elsewhere", false, {false}, true},
        {"no file, sink shows it", false, {true}, false},
        {"no file, second sink shows it", false, {false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory base;
        fs::path logs = base / "logs";
        if (!c.fileWritable) {
            writeFile(base / "blocker", "");
            logs = base / "blocker/logs";
        }
        std::vector<std::vector<std::pair<std::string, std::string>>> seen(c.sinkAnswers.size());
        std::vector<FileLogger::Sink> sinks;
        for (std::size_t index = 0; index < c.sinkAnswers.size(); ++index) {
            sinks.push_back([&seen, &c, index](std::string_view line, std::string_view message) {
                seen[index].emplace_back(line, message);
                return c.sinkAnswers[index];
            });
        }
        ManualClock clock(utc(2026, 3, 5, 1, 2, 3));
        FileLogger logger(logs, clock.function(), sinks);

        ::testing::internal::CaptureStderr();
        logger.log("one");
        logger.log("two\nlines");
        const std::string standardError = ::testing::internal::GetCapturedStderr();

        const std::string lines = "[2026-03-05 01:02:03] one\n[2026-03-05 01:02:03] two\nlines\n";
        EXPECT_EQ(standardError, c.lineOnStandardError ? lines : "");
        if (c.fileWritable) {
            EXPECT_EQ(readFile(logs / "worker-20260305.log"), lines);
        }
        for (const auto& received : seen) {
            EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{
                                    {"[2026-03-05 01:02:03] one\n", "one"},
                                    {"[2026-03-05 01:02:03] two\nlines\n", "two\nlines"}}));
        }
    }
}

TEST_F(FileLoggerTest, RestartOnTheSameDayAppends) {
    writeFile(temp / "worker-20260305.log", "[2026-03-05 00:00:00] earlier run\n");
    ManualClock clock(utc(2026, 3, 5, 8, 0, 0));
    {
        FileLogger logger(temp.path(), clock.function());
        logger.log("first run");
    }
    {
        FileLogger restarted(temp.path(), clock.function());
        restarted.log("second run");
    }
    EXPECT_EQ(readFile(temp / "worker-20260305.log"), "[2026-03-05 00:00:00] earlier run\n"
                                                      "[2026-03-05 08:00:00] first run\n"
                                                      "[2026-03-05 08:00:00] second run\n");
}

TEST_F(FileLoggerTest, TwoLoggersOnOneFileLoseNoLines) {
    ManualClock clock(utc(2026, 3, 5, 8, 0, 0));
    FileLogger first(temp.path(), clock.function());
    FileLogger second(temp.path(), clock.function());
    first.log("a1");
    second.log("b1");
    first.log("a2");
    second.log("b2");
    EXPECT_EQ(readFile(temp / "worker-20260305.log"),
              "[2026-03-05 08:00:00] a1\n[2026-03-05 08:00:00] b1\n"
              "[2026-03-05 08:00:00] a2\n[2026-03-05 08:00:00] b2\n");
}

TEST_F(FileLoggerTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int threads = 8;
    constexpr int linesPerThread = 250;
    ManualClock clock(utc(2026, 3, 5, 23, 59, 59));
    FileLogger logger(temp.path(), clock.function());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&logger, &clock, t] {
            for (int i = 0; i < linesPerThread; ++i) {
                if (t == 0 && i == linesPerThread / 2) {
                    clock.set(utc(2026, 3, 6, 0, 0, 0)); // a day switch in the middle
                }
                logger.log("thread " + std::to_string(t) + " line " + std::to_string(i) +
                           std::string(100, 'x'));
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    std::set<std::string> seen;
    for (const char* name : {"worker-20260305.log", "worker-20260306.log"}) {
        std::istringstream lines(readFile(temp / name));
        for (std::string line; std::getline(lines, line);) {
            EXPECT_THAT(line, ::testing::MatchesRegex(
                                  R"(\[2026-03-0[56] [0-9:]{8}\] thread [0-7] line [0-9]+x{100})"));
            EXPECT_TRUE(seen.insert(line.substr(22)).second) << "duplicate: " << line;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * linesPerThread));
}

TEST(FileLoggerDescriptorSink, WritesTheFileLineAndSaysWhetherItWasTaken) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const auto sink = FileLogger::descriptorSink(pipeEnds[1]);
    EXPECT_TRUE(sink("[2026-03-05 01:02:03] two\nlines\n", "two\nlines"));
    ::close(pipeEnds[1]);
    std::string received(256, '\0');
    const ssize_t size = ::read(pipeEnds[0], received.data(), received.size());
    ::close(pipeEnds[0]);
    ASSERT_GT(size, 0);
    received.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(received, "[2026-03-05 01:02:03] two\nlines\n");

    // A closed descriptor takes nothing: the logger then keeps its own fallback.
    EXPECT_FALSE(FileLogger::descriptorSink(pipeEnds[1])("[t] x\n", "x"));
}

// The default logger writes into the daemon's own directories. Run in a child process with a
// private mount namespace and a temporary directory mounted over the parent of the log
// directory, so that the machine's real log directory is never touched.
TEST(FileLoggerDaemonDirectories, DefaultLoggerCreatesBothDaemonDirectories) {
    TemporaryDirectory temp;
    const fs::path logsParent = Paths::logsDirectory().parent_path();
    fs::create_directories(temp / "logs-parent");
    const fs::path config = temp / "config/nested";

    enum : int { passed = 0, cannotIsolate = 77, wrongResult = 1 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((temp / "logs-parent").c_str(), logsParent.c_str(), nullptr, MS_BIND,
                    nullptr) != 0) {
            ::_exit(cannotIsolate);
        }
        ::setenv("ORV_CONFIG_DIR", config.c_str(), 1);
        {
            FileLogger logger;
            logger.log("hello");
        }
        const fs::path file = Paths::workerLogFile(std::chrono::system_clock::now());
        const bool ok = fs::is_directory(config) && fs::is_directory(Paths::logsDirectory()) &&
                        readFile(file).ends_with("] hello\n");
        ::_exit(ok ? passed : wrongResult);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == cannotIsolate) {
        GTEST_SKIP() << "needs a private mount namespace (root or CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(WEXITSTATUS(status), passed);
    EXPECT_TRUE(fs::is_directory(config));
    EXPECT_TRUE(fs::is_directory(temp / "logs-parent" / Paths::logsDirectory().filename()));
}

} // namespace
} // namespace orv
