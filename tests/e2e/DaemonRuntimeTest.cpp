// What the running daemon costs the machine: its I/O threads follow the CPUs it may use (its
// affinity mask, a control group's CPU quota, or the operator's --io-threads), and while
// nothing happens it does not wake up at all.
#include "DaemonHarness.hpp"
#include "SystemBusStandIn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::TemporaryDirectory;

constexpr auto startTimeout = 20s;

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

class DaemonRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
    }

    DaemonOptions options() {
        DaemonOptions result;
        result.environment.emplace("ORV_CONFIG_DIR", (temp.path() / "config").string());
        result.environment.emplace("ORV_PORT", "5154");
        return result;
    }

    static std::size_t ioThreads(const DaemonProcess& daemon) {
        const auto names = daemon.threadNames();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), "http-io"));
    }

    TemporaryDirectory temp;
};

TEST_F(DaemonRuntimeTest, IoThreadsFollowTheAffinityMaskAndTheOperatorsOverride) {
    const auto cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    struct Case {
        std::vector<int> cpus;
        std::vector<std::string> arguments;
        std::size_t expected;
    };
    std::vector<Case> cases{{{cpus[0]}, {}, 1}};
    if (cpus.size() >= 2) {
        cases.push_back({{cpus[0], cpus[1]}, {}, 2});
    }
    cases.push_back({{cpus[0]}, {"--io-threads", "3"}, 3});

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.cpus.size() << " CPUs, " << c.arguments.size() << " arguments");
        TemporaryDirectory base;
        auto o = options();
        o.cpus = c.cpus;
        o.arguments = c.arguments;
        DaemonProcess daemon(base.path(), o);
        ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
            << daemon.standardError();
        EXPECT_EQ(ioThreads(daemon), c.expected);
        // Main thread, I/O threads and the services loop; nothing else while idle.
        EXPECT_LE(daemon.threadNames().size(), c.expected + 4);
        EXPECT_EQ(daemon.request("GET", 5154, "/info/status").status, 200);
    }
}

// A control group limited to one CPU's worth of time: the daemon runs one I/O thread even where
// its affinity allows more. Needs a writable cpu controller (cgroup v1 or v2).
TEST_F(DaemonRuntimeTest, ACgroupCpuQuotaLimitsTheIoThreads) {
    const std::string name = "orv-e2e-" + std::to_string(::getpid());
    fs::path group;
    auto write = [](const fs::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    };
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") &&
        fs::create_directory("/sys/fs/cgroup/cpu/" + name, ec)) {
        group = "/sys/fs/cgroup/cpu/" + name;
        if (!write(group / "cpu.cfs_period_us", "100000") ||
            !write(group / "cpu.cfs_quota_us", "100000")) {
            fs::remove(group, ec);
            GTEST_SKIP() << "cannot set a CPU quota in " << group;
        }
    } else if (fs::exists("/sys/fs/cgroup/cgroup.subtree_control") &&
               fs::create_directory("/sys/fs/cgroup/" + name, ec)) {
        group = "/sys/fs/cgroup/" + name;
        if (!write(group / "cpu.max", "100000 100000")) {
            fs::remove(group, ec);
            GTEST_SKIP() << "the cpu controller is not enabled for new groups here";
        }
    } else {
        GTEST_SKIP() << "no writable cpu control group here";
    }

    {
        TemporaryDirectory base;
        auto o = options();
        o.cgroupProcs = group / "cgroup.procs";
        DaemonProcess daemon(base.path(), o);
        if (daemon.waitForLogMessage("HTTP server listening", startTimeout)) {
            EXPECT_EQ(ioThreads(daemon), 1u);
        } else {
            ADD_FAILURE() << "daemon did not start: " << daemon.standardError();
        }
        daemon.sendSignal(SIGTERM);
        daemon.waitForExit(startTimeout);
    }
    for (int attempt = 0; attempt < 100 && !fs::remove(group, ec); ++attempt) {
        std::this_thread::sleep_for(20ms); // the group empties once the daemon has been reaped
    }
}

TEST_F(DaemonRuntimeTest, AnIdleDaemonDoesNotWakeUp) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime wakes the process up on its own";
#endif
    // A system bus with logind on it, as on any desktop: without one, the daemon keeps trying
    // to reach logind (with a growing pause) and such a try may fall in the measured window.
    if (const auto reason = orv::e2e::SystemBusStandIn::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    orv::e2e::SystemBusStandIn systemBus;
    ASSERT_EQ(systemBus.setupError(), "");
    auto o = options();
    o.bindMounts.push_back(systemBus.mount());
    DaemonProcess daemon(temp.path(), o);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    // Served connections leave nothing armed behind them once they are closed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(daemon.request("GET", 5154, "/info/status").status, 200);
    }
    std::this_thread::sleep_for(1500ms);

    const long before = daemon.contextSwitches();
    std::this_thread::sleep_for(3s);
    const long switches = daemon.contextSwitches() - before;
    std::cout << "[ measured ] " << switches << " context switches in 3 s idle, "
              << daemon.threadNames().size() << " threads\n";
    EXPECT_LT(switches, 5);
}

} // namespace
