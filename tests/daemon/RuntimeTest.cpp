// The daemon's runtime pieces: the services loop, the elastic thread pool and the processor
// budget that sizes the server.
#include "http/Processors.hpp"
#include "http/ThreadPool.hpp"
#include "platform/ServicesLoop.hpp"

#include "platform/ServicesLoop.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"
#include "WaitUntil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wraps waitUntil with the 10 s and 5 ms used by every poll in these tests, so checks on work done
// by other threads wait for it instead of racing it.
bool eventually(const std::function<bool()>& condition) {
    return orv::test::waitUntil(condition, 10s, 5ms);
}

TEST(ServicesLoopTest, ATaskThatThrowsIsReportedAndLaterTasksStillRun) {
    std::promise<std::string> reported;
    // The reporter sets a promise, and a promise can be set only once, so a second report here
    // would throw; this loop is expected to report exactly one failure.
    orv::platform::ServicesLoop loop(
        "test.services", [&](std::string_view what) { reported.set_value(std::string(what)); });
    // Both tasks go to the same strand, so they run in posting order and `later` runs after the
    // throw, which shows the loop kept going.
    auto strand = loop.makeStrand();
    boost::asio::post(strand, [] { throw std::runtime_error("boom"); });
    std::promise<void> later;
    boost::asio::post(strand, [&] { later.set_value(); });
    auto what = reported.get_future();
    ASSERT_EQ(what.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(what.get(), "boom");
    EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);

    // A coroutine spawned for nobody to await that throws is reported the same way.
    std::promise<std::string> again;
    // A second loop with its own promise, because `reported` is already set and could not take a
    // second report.
    orv::platform::ServicesLoop second(
        "test.services", [&](std::string_view text) { again.set_value(std::string(text)); });
    boost::asio::co_spawn(
        second.executor(),
        []() -> boost::asio::awaitable<void> {
            // The unreachable co_return is what makes the lambda a coroutine; without it the throw
            // would happen when the lambda is called, not inside co_spawn.
            throw std::runtime_error("from a coroutine");
            co_return;
        },
        orv::platform::reportingFailures);
    auto fromCoroutine = again.get_future();
    ASSERT_EQ(fromCoroutine.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fromCoroutine.get(), "from a coroutine");

    // runAndWait hands a task's exception to its caller instead.
    EXPECT_THROW(loop.runAndWait([] { throw std::logic_error("to the caller"); }),
                 std::logic_error);
}

TEST(ThreadPoolTest, StartsThreadsOnDemandUpToItsLimitAndEndsThemWhenIdle) {
    // One thread per blocked task up to three; 200 ms without work ends a thread.
    orv::http::ThreadPool pool({.name = "test-pool", .maxThreads = 3, .idleTimeout = 200ms});
    // No thread exists until work is posted.
    EXPECT_EQ(pool.threadCount(), 0u);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    // Five tasks that all block on the shared future: three take the three threads and two wait in
    // the queue.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.post([&, released] {
            ++running;
            released.wait();
            ++done;
        }));
    ASSERT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.threadCount(), 3u);
    EXPECT_EQ(pool.queuedCount(), 2u);
    // Releasing lets the three running tasks finish, and then the two queued ones run.
    release.set_value();
    ASSERT_TRUE(eventually([&] { return done == 5; }));
    // With nothing left to do, each thread ends after the 200 ms idle timeout.
    EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; })) << "idle threads did not end";

    // A new task after that starts a thread again.
    std::promise<void> ran;
    ASSERT_TRUE(pool.post([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ThreadPoolTest, StopDropsWaitingTasksAndAFullQueueRefuses) {
    // One thread and one queue slot, so a third task has nowhere to go.
    orv::http::ThreadPool pool({.name = "test-pool", .maxThreads = 1, .maxQueued = 1});
    std::promise<void> release;
    std::promise<void> started;
    std::atomic<bool> droppedRan{false};
    // This task holds the only thread until `release` is set.
    ASSERT_TRUE(pool.post([&] {
        started.set_value();
        release.get_future().wait();
    }));
    // Waiting until the first task is running makes the next post land in the queue.
    started.get_future().wait();
    ASSERT_TRUE(pool.post([&] { droppedRan = true; }));
    // The single queue slot is already taken, so post returns false.
    EXPECT_FALSE(pool.post([] {})); // queue full
    // stop runs on its own thread so this thread can still release the blocked task; the 50 ms
    // sleep lets stop begin first, so the queued task is dropped instead of run.
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(50ms);
    release.set_value();
    stopper.join();
    EXPECT_FALSE(droppedRan);
    // After stop, the pool takes no new work.
    EXPECT_FALSE(pool.post([] {}));
}

// A process whose control group allows no further task: the pool refuses work it could never
// run instead of ending the process.
TEST(ThreadPoolTest, RefusesWorkWhenTheSystemCannotMakeAThread) {
    // A name tied to the process ID keeps parallel runs from using the same group.
    const std::string name = "orv-test-" + std::to_string(::getpid());
    std::error_code ec;
    fs::path group;
    // Tries a pids hierarchy, then the unified root; a new directory is kept only if pids.max
    // appears in it, and removed otherwise.
    for (const fs::path parent : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        if (fs::create_directory(parent / name, ec)) {
            if (fs::exists(parent / name / "pids.max")) {
                group = parent / name;
                break;
            }
            fs::remove(parent / name, ec);
        }
    }
    if (group.empty())
        GTEST_SKIP() << "no writable pids control group here";
    // Only the forked child joins the limited group, so the test process can still make threads.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child alone in a group that allows one task: itself.
        std::ofstream(group / "pids.max") << "1";
        std::ofstream(group / "cgroup.procs") << "0";
        // The child is already the one task allowed, so the pool cannot start a thread.
        orv::http::ThreadPool pool({.name = "test-pool", .maxThreads = 2});
        // Exit status 0 means post refused the task, which is what the parent checks.
        const bool queued = pool.post([] {});
        ::_exit(queued ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Removed only after waitpid, once the child has left the group.
    fs::remove(group, ec);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Control-group trees as the kernel shows them, for the CPU quota that sizes the server.
struct QuotaCase {
    const char* name;
    const char* procSelfCgroup;
    // Paths are relative to the temporary directory that stands in for the control-group mount.
    std::vector<std::pair<const char*, const char*>> files; // relative path, content
    // The limit in processors, or nullopt where no quota applies.
    std::optional<double> expected;
};

// Lets googletest print a case by its name instead of dumping its bytes.
void PrintTo(const QuotaCase& c, std::ostream* out) {
    *out << c.name;
}

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CgroupQuota, TightestQuotaAlongThePath) {
    const auto& c = GetParam();
    orv::test::TemporaryDirectory root;
    for (const auto& [path, content] : c.files) {
        const fs::path file = root.path() / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }
    // Reads the given /proc/self/cgroup text and the files under the temporary root.
    const auto limit = orv::http::cgroupCpuLimit(c.procSelfCgroup, root.path());
    ASSERT_EQ(limit.has_value(), c.expected.has_value());
    if (limit) {
        EXPECT_DOUBLE_EQ(*limit, *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgroupQuota,
    ::testing::Values(
        QuotaCase{"V2Limited",
                  "0::/machine/box\n",
                  {{"cgroup.controllers", "cpu"},
                   {"cpu.max", "max 100000\n"},
                   {"machine/box/cpu.max", "200000 100000\n"}},
                  2.0},
        QuotaCase{"V2ParentIsTighter",
                  "0::/a/b\n",
                  {{"cgroup.controllers", "cpu"},
                   {"a/cpu.max", "150000 100000\n"},
                   {"a/b/cpu.max", "max 100000\n"}},
                  1.5},
        QuotaCase{"V2Unlimited",
                  "0::/a\n",
                  {{"cgroup.controllers", "cpu"}, {"a/cpu.max", "max 100000\n"}},
                  std::nullopt},
        QuotaCase{"V1CpuHierarchy",
                  "4:memory:/x\n3:cpu,cpuacct:/docker/abc\n0::/\n",
                  {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                   {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
                   {"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "50000\n"},
                   {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                  0.5},
        QuotaCase{"V1NoQuota",
                  "1:cpu:/\n",
                  {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
                  std::nullopt},
        QuotaCase{"NothingMounted", "0::/\n", {}, std::nullopt},
        QuotaCase{"Garbage", "no colons here\n::\n", {{"cpu.max", "junk"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessorsTest, TheBudgetFollowsTheAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    // Picks the lowest processor in the current mask.
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &original))
            first = cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // With the mask pinned to one processor, the budget should be 1.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = orv::http::availableProcessors();
    // The original mask is restored before any check, so a failed check cannot leave the test
    // process pinned.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1u);
    // Without pinning, affinityProcessors matches the number of processors in the original mask.
    EXPECT_EQ(orv::http::affinityProcessors(), static_cast<unsigned>(CPU_COUNT(&original)));
}

} // namespace
