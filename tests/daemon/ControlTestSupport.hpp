// Fakes and helpers for the tests of the control services: a log read back from its file, a
// process launcher that records what it was asked to start, and stand-ins for the console user
// and the account database.
#pragma once

#include "control/SessionBridge.hpp"
#include "platform/ConsoleUserQuery.hpp"
#include "platform/InhibitorQuery.hpp"
#include "platform/LoginSessionWatch.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/Timekeeper.hpp"
#include "platform/UserAccounts.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"

#include "FileContents.hpp"
#include "ScopedEnvironment.hpp"
#include "TemporaryDirectory.hpp"
#include "WaitUntil.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <OrvaneShared/FileLogger.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orv::test {

// A FileLogger writing into a private directory, and its messages read back in order.
class TestLog {
public:
    TestLog() : logger(std::make_shared<FileLogger>(directory_.path())) {}

    std::vector<std::string> messages() const { return readLogMessages(directory_.path()); }

    std::size_t count(const std::string& message) const {
        const auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    bool contains(const std::string& message) const { return count(message) != 0; }

    // Waits until `message` has been logged `times` times; false after `timeout`.
    bool waitFor(const std::string& message, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitUntil([&] { return count(message) >= times; }, timeout,
                         std::chrono::milliseconds(5));
    }

private:
    TemporaryDirectory directory_{"orv-control-test"};

public:
    std::shared_ptr<FileLogger> logger;
};

// Records every launch and answers with the next scripted outcome (exit status 0 when none is
// left), at once on the caller's thread, or when the test releases it. A launch that hands the
// child a descriptor (the keep-awake helper's readiness pipe) plays the helper's part on it:
// by default it says at once that it holds its inhibitors.
class FakeLauncher final : public platform::ProcessLauncher {
public:
    enum class Readiness {
        holds,  // writes the ready byte at once
        fails,  // closes the pipe without it (the helper could not hold anything)
        silent, // keeps the pipe open and says nothing
        held,   // keeps the pipe for the test (see heldDescriptor)
    };
    // How the next launches that pass a descriptor answer on it, in order; then `holds`.
    void nextReadiness(Readiness readiness) {
        std::lock_guard lock(mutex_);
        readiness_.push_back(readiness);
    }
    // The pipe of the latest launch answered `held` or `silent`; the test writes or closes it.
    int heldDescriptor() const {
        std::lock_guard lock(mutex_);
        return kept_.empty() ? -1 : kept_.back();
    }
    ~FakeLauncher() override {
        for (const int fd : kept_)
            ::close(fd);
    }

    void script(platform::ProcessOutcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
    }
    static platform::ProcessOutcome exited(int status, std::string output = {},
                                           bool signalled = false) {
        platform::ProcessExit exit;
        exit.status = status;
        exit.signalled = signalled;
        exit.standardOutput = std::move(output);
        return exit;
    }

    // Keep completions until `releaseNext`.
    void holdCompletions() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Completes the oldest held launch; false when none is held.
    bool releaseNext() {
        std::function<void()> completion;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty())
                return false;
            completion = std::move(held_.front());
            held_.pop_front();
        }
        completion();
        return true;
    }

    std::vector<platform::ProcessRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A process started with its standard output handed over (the notify helper) runs until
    // the test ends it (or it is sent SIGTERM or SIGKILL, which end it like a real process);
    // what it prints is up to the test.
    std::vector<pid_t> runningProcesses() const {
        std::lock_guard lock(mutex_);
        std::vector<pid_t> result;
        for (const auto& [pid, process] : running_)
            result.push_back(pid);
        return result;
    }
    // The request that started a running process.
    std::optional<platform::ProcessRequest> requestOf(pid_t pid) const {
        std::lock_guard lock(mutex_);
        const auto found = running_.find(pid);
        if (found == running_.end())
            return std::nullopt;
        return found->second.request;
    }
    // Writes `text` to the running process's standard output.
    bool print(pid_t pid, const std::string& text) {
        std::lock_guard lock(mutex_);
        const auto found = running_.find(pid);
        return found != running_.end() && ::write(found->second.output.get(), text.data(),
                                                  text.size()) == static_cast<ssize_t>(text.size());
    }
    // The running process ends with `outcome` (its output reaches its end first).
    bool finish(pid_t pid, platform::ProcessOutcome outcome) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            const auto found = running_.find(pid);
            if (found == running_.end())
                return false;
            completion = std::move(found->second.completion);
            running_.erase(found);
        }
        completion(std::move(outcome));
        return true;
    }

    void start(platform::ProcessRequest request, Started started, Completion completion) override {
        if (request.standardOutput == platform::ProcessRequest::Stream::handOver) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return completion(std::unexpected(std::error_code(errno, std::system_category())));
            pid_t pid = 0;
            {
                std::lock_guard lock(mutex_);
                pid = ++lastPid_;
                requests_.push_back(request);
                running_[pid] = {std::move(request), platform::OwnedDescriptor(ends[1]),
                                 std::move(completion)};
            }
            if (started)
                started(
                    platform::RunningProcess{.pid = pid,
                                             .standardOutput = platform::OwnedDescriptor(ends[0]),
                                             .signals = std::make_unique<Watch>(*this, 0, pid)});
            else
                ::close(ends[0]);
            return;
        }
        if (started) {
            pid_t pid = 0;
            {
                std::lock_guard lock(mutex_);
                pid = ++lastPid_;
            }
            started(platform::RunningProcess{.pid = pid,
                                             .signals = std::make_unique<Watch>(*this, 0, pid)});
        }
        platform::ProcessOutcome outcome = platform::ProcessExit{};
        {
            std::lock_guard lock(mutex_);
            if (!request.passedDescriptors.empty()) {
                auto readiness = Readiness::holds;
                if (!readiness_.empty()) {
                    readiness = readiness_.front();
                    readiness_.pop_front();
                }
                const int fd = request.passedDescriptors.front();
                if (readiness == Readiness::holds)
                    EXPECT_EQ(::write(fd, "1", 1), 1);
                else if (readiness != Readiness::fails)
                    kept_.push_back(::dup(fd));
            }
            requests_.push_back(std::move(request));
            if (!outcomes_.empty()) {
                outcome = std::move(outcomes_.front());
                outcomes_.pop_front();
            }
            if (holding_) {
                held_.push_back([completion = std::move(completion),
                                 outcome = std::move(outcome)]() mutable { completion(outcome); });
                return;
            }
        }
        completion(std::move(outcome));
    }

    // Watches any process ID that has not been ended through `endProcess` (watching one that
    // has fails with no_such_process).
    std::expected<std::unique_ptr<platform::ProcessWatch>, std::error_code>
    watchExit(pid_t pid, std::function<void()> onExit) override {
        std::lock_guard lock(mutex_);
        if (ended_.contains(pid))
            return std::unexpected(std::make_error_code(std::errc::no_such_process));
        const auto id = ++lastWatch_;
        watches_[id] = {pid, std::move(onExit)};
        return std::make_unique<Watch>(*this, id, pid);
    }

    // The process ends: its watches are told, on the caller's thread.
    void endProcess(pid_t pid) {
        std::vector<std::function<void()>> told;
        {
            std::lock_guard lock(mutex_);
            ended_.insert(pid);
            for (auto it = watches_.begin(); it != watches_.end();) {
                if (it->second.first == pid) {
                    told.push_back(std::move(it->second.second));
                    it = watches_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& onExit : told)
            onExit();
    }

    std::size_t watchCount() const {
        std::lock_guard lock(mutex_);
        return watches_.size();
    }

    // Every signal sent through a watch, as (process ID, signal), in order.
    std::vector<std::pair<pid_t, int>> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }

private:
    class Watch final : public platform::ProcessWatch {
    public:
        Watch(FakeLauncher& launcher, std::uint64_t id, pid_t pid)
            : launcher_(launcher), id_(id), pid_(pid) {}
        ~Watch() override { cancel(); }
        void cancel() override {
            std::lock_guard lock(launcher_.mutex_);
            launcher_.watches_.erase(id_);
        }
        bool sendSignal(int signal) override {
            bool alive = false;
            bool ends = false;
            {
                std::lock_guard lock(launcher_.mutex_);
                launcher_.signals_.emplace_back(pid_, signal);
                if (pid_ > firstStartedPid) { // started by this launcher
                    alive = launcher_.running_.contains(pid_);
                    ends = alive && (signal == SIGTERM || signal == SIGKILL);
                } else {
                    alive = !launcher_.ended_.contains(pid_);
                }
            }
            if (ends)
                launcher_.finish(pid_, FakeLauncher::exited(signal, {}, true));
            return alive;
        }

    private:
        FakeLauncher& launcher_;
        std::uint64_t id_;
        pid_t pid_;
    };

    // Process IDs of processes started through `start` lie above this.
    static constexpr pid_t firstStartedPid = 50000;
    struct Running {
        platform::ProcessRequest request;
        platform::OwnedDescriptor output; // the write end of its standard output
        Completion completion;
    };
    std::map<pid_t, Running> running_;
    pid_t lastPid_ = firstStartedPid;

    std::vector<std::pair<pid_t, int>> signals_;
    std::deque<Readiness> readiness_;
    std::vector<int> kept_;

    std::map<std::uint64_t, std::pair<pid_t, std::function<void()>>> watches_;
    std::set<pid_t> ended_;
    std::uint64_t lastWatch_ = 0;
    mutable std::mutex mutex_;
    std::deque<platform::ProcessOutcome> outcomes_;
    std::vector<platform::ProcessRequest> requests_;
    bool holding_ = false;
    std::deque<std::function<void()>> held_;
};

// Clocks the test moves by hand: time passes (awake or asleep) only when `advance` says so, and
// the wall clock can be stepped on its own. Alarms fire when the boot clock reaches them.
class ManualTimekeeper final : public platform::Timekeeper {
public:
    ManualTimekeeper() {
        now_.boot = std::chrono::hours(100);
        now_.monotonic = std::chrono::hours(90);
        now_.wall = std::chrono::sys_seconds(std::chrono::seconds(1740853800));
    }

    platform::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // `span` passes; `asleep`: the machine was suspended meanwhile (the monotonic clock stood).
    void advance(std::chrono::nanoseconds span, bool asleep = false) {
        {
            std::lock_guard lock(mutex_);
            now_.boot += span;
            now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
            if (!asleep)
                now_.monotonic += span;
        }
        wakeAlarms();
    }
    // The wall clock jumps (an NTP correction); the other clocks do not.
    void stepWall(std::chrono::seconds step) {
        std::lock_guard lock(mutex_);
        now_.wall += step;
    }

    std::unique_ptr<platform::Alarm> makeAlarm(boost::asio::any_io_executor executor) override {
        auto alarm = std::make_unique<ManualAlarm>(*this, executor);
        std::lock_guard lock(mutex_);
        std::erase_if(alarms_, [](const auto& weak) { return weak.expired(); });
        alarms_.push_back(alarm->wake);
        return alarm;
    }

private:
    class ManualAlarm final : public platform::Alarm {
    public:
        ManualAlarm(ManualTimekeeper& keeper, boost::asio::any_io_executor executor)
            : keeper_(keeper), wake(std::make_shared<boost::asio::steady_timer>(
                                   executor, boost::asio::steady_timer::time_point::max())) {}
        boost::asio::awaitable<bool> waitUntil(std::chrono::nanoseconds deadline) override {
            cancelled_ = false;
            for (;;) {
                if (cancelled_)
                    co_return false;
                if (keeper_.now().boot >= deadline)
                    co_return true;
                wake->expires_at(boost::asio::steady_timer::time_point::max());
                (void)co_await wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            }
        }
        void cancel() override {
            cancelled_ = true;
            wake->cancel();
        }

        ManualTimekeeper& keeper_;
        std::shared_ptr<boost::asio::steady_timer> wake;
        bool cancelled_ = false;
    };

    void wakeAlarms() {
        std::vector<std::shared_ptr<boost::asio::steady_timer>> alarms;
        {
            std::lock_guard lock(mutex_);
            for (const auto& weak : alarms_)
                if (auto alarm = weak.lock())
                    alarms.push_back(std::move(alarm));
        }
        for (auto& alarm : alarms)
            boost::asio::post(alarm->get_executor(), [alarm] { alarm->cancel(); });
    }

    mutable std::mutex mutex_;
    platform::Instant now_;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> alarms_;
};

// Inhibitors the test holds and releases; every question is counted.
class FakeInhibitors final : public platform::InhibitorQuery {
public:
    void set(std::vector<platform::Inhibitor> held) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(held);
    }
    // Asking fails with `reason` from now on.
    void fail(std::string reason) {
        std::lock_guard lock(mutex_);
        answer_ = std::unexpected(std::move(reason));
    }
    std::size_t asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Runs while each question is being answered (a slow bus: time passes meanwhile).
    void whileAnswering(std::function<void()> meanwhile) {
        std::lock_guard lock(mutex_);
        meanwhile_ = std::move(meanwhile);
    }
    boost::asio::awaitable<Result> listInhibitors() override {
        Result answer;
        std::function<void()> meanwhile;
        {
            std::lock_guard lock(mutex_);
            ++asked_;
            answer = answer_;
            meanwhile = meanwhile_;
        }
        if (meanwhile)
            meanwhile();
        co_return answer;
    }

private:
    mutable std::mutex mutex_;
    Result answer_;
    std::size_t asked_ = 0;
    std::function<void()> meanwhile_;
};

// The login manager as the test shows it: each `show` reaches the listener on the watch's
// executor, as the real watch's states do.
class FakeSessionWatch final : public platform::LoginSessionWatch {
public:
    void start(boost::asio::any_io_executor executor, Listener listener) override {
        std::lock_guard lock(mutex_);
        executor_ = executor;
        listener_ = std::move(listener);
    }
    // Lets go of the strand too: the watch may outlive the loop it belongs to.
    void stop() override {
        std::lock_guard lock(mutex_);
        listener_ = nullptr;
        executor_ = {};
    }
    // The listener hears `state`; returns once it has.
    void show(platform::LoginState state) {
        Listener listener;
        boost::asio::any_io_executor executor;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
            executor = executor_;
        }
        if (!listener)
            return;
        std::promise<void> heard;
        boost::asio::post(executor, [&] {
            listener(state);
            heard.set_value();
        });
        heard.get_future().wait();
    }

private:
    std::mutex mutex_;
    boost::asio::any_io_executor executor_;
    Listener listener_;
};

class FakeConsole final : public platform::ConsoleUserQuery {
public:
    void set(std::optional<platform::ConsoleUser> user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    std::optional<platform::ConsoleUser> consoleUser() const override {
        std::lock_guard lock(mutex_);
        return user_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<platform::ConsoleUser> user_;
};

class FakeAccounts final : public platform::UserAccounts {
public:
    explicit FakeAccounts(std::vector<platform::UserAccount> accounts) {
        for (auto& account : accounts)
            accounts_.emplace(account.uid, std::move(account));
    }
    std::optional<platform::UserAccount> account(uid_t uid) const override {
        const auto found = accounts_.find(uid);
        if (found == accounts_.end())
            return std::nullopt;
        return found->second;
    }

private:
    std::map<uid_t, platform::UserAccount> accounts_;
};

// What the control services see in unit tests: ORV_HELPER_PATH naming a file in a scratch
// directory, a log read back from its file, a fake launcher, and ann (user 1000, home /home/ann)
// at the console, all behind one session bridge. `adapterDirectory`, a name inside the scratch
// directory, replaces the installed media adapter.
struct ConsoleSession {
    explicit ConsoleSession(std::optional<std::string> adapterDirectory = std::nullopt)
        : bridge(std::make_shared<SessionBridge>(
              log.logger, launcher,
              SessionBridge::Platform{
                  .console = console,
                  .accounts = std::make_shared<FakeAccounts>(
                      std::vector<platform::UserAccount>{{1000, 1000, "ann", "/home/ann"}}),
                  .launchForm = std::make_shared<platform::SetprivUserLaunch>(),
              },
              adapterDirectory ? (scratch.path() / *adapterDirectory).string()
                               : SessionBridge::defaultMediaRemoteAdapterBase())) {}

    TemporaryDirectory scratch;
    std::string helper = (scratch.path() / "orv-helper").string();
    ScopedEnvironment helperVariable{"ORV_HELPER_PATH", helper};
    TestLog log;
    FakeLauncher launcher;
    std::shared_ptr<FakeConsole> console = [] {
        auto fake = std::make_shared<FakeConsole>();
        fake->set(platform::ConsoleUser{1000, {}});
        return fake;
    }();
    std::shared_ptr<SessionBridge> bridge;
};

} // namespace orv::test
