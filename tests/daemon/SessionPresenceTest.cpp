// Who is at the screen: what the daemon reports from what logind says (a fake watch and
// hand-moved clocks), the verdict of "only if idle", and the watch on logind itself against the
// helper tests' fake logind on a private bus: its signals followed and nothing polled, the lock
// confirmation both ways, a slow logind, and a bus that comes later.
#include "AwaitSupport.hpp"
#include "ControlTestSupport.hpp"

#include "control/MacPowerExecutor.hpp"
#include "control/SessionPresence.hpp"
#include "platform/ServicesLoop.hpp"
#include "platform/linux/LogindSessionWatch.hpp"

#include "FakeLogindControl.hpp"
#include "FakeSessionPeers.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <future>

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using platform::LoginState;
using platform::ScreenSession;
namespace helper = orv::helper::test;

// A session as logind describes it; the hints unset.
ScreenSession session(std::string id, std::string type = "wayland", std::string desktop = "sway") {
    return ScreenSession{.id = std::move(id),
                         .uid = 1000,
                         .user = "ann",
                         .sessionClass = "user",
                         .type = std::move(type),
                         .desktop = std::move(desktop)};
}

LoginState showing(ScreenSession shown) {
    return LoginState{.known = true, .active = std::move(shown)};
}

const LoginState nobody{.known = true, .active = std::nullopt};

class SessionPresenceTest : public ::testing::Test, protected ConsoleSession {
protected:
    void SetUp() override { presence->start(); }
    void TearDown() override { presence->stop(); }

    // A point `ago` before now on the monotonic clock, as logind gives it.
    std::chrono::microseconds monotonicAgo(std::chrono::nanoseconds ago) const {
        return std::chrono::duration_cast<std::chrono::microseconds>(clocks->now().monotonic - ago);
    }

    std::shared_ptr<ManualTimekeeper> clocks = std::make_shared<ManualTimekeeper>();
    std::shared_ptr<FakeSessionWatch> watch = std::make_shared<FakeSessionWatch>();
    platform::ServicesLoop loop{"test.services"};
    std::shared_ptr<SessionPresence> presence = std::make_shared<SessionPresence>(
        log.logger, loop, watch, console, bridge->platform().accounts, clocks);
};

// What each desktop hint turns into; one session per case, so that none learns from another.
TEST_F(SessionPresenceTest, DesktopHintsBecomeLockStateAndIdleTime) {
    struct Case {
        std::string name;
        LoginState state;
        std::optional<SessionInfo> expected; // activeSince left out
    };
    const auto with = [](ScreenSession shown, auto change) {
        change(shown);
        return showing(std::move(shown));
    };
    const Case cases[] = {
        {"a wlroots desktop that sets no hint", showing(session("c1")),
         SessionInfo("ann", std::nullopt, std::nullopt)},
        {"GNOME reports its lock, so unlocked is unlocked",
         showing(session("c2", "wayland", "GNOME")), SessionInfo("ann", false, std::nullopt)},
        {"so does KDE Plasma", showing(session("c3", "x11", "KDE")),
         SessionInfo("ann", false, std::nullopt)},
        {"locked", with(session("c4"), [](auto& s) { s.lockedHint = true; }),
         SessionInfo("ann", true, std::nullopt)},
        {"idle for 42 s",
         with(session("c5"),
              [&](auto& s) {
                  s.idleHint = true;
                  s.idleSinceMonotonic = monotonicAgo(42s);
              }),
         SessionInfo("ann", std::nullopt, 42)},
        {"a part of a second is no second",
         with(session("c6", "x11", "xfce"),
              [&](auto& s) {
                  s.idleHint = true;
                  s.idleSinceMonotonic = monotonicAgo(61900ms);
              }),
         SessionInfo("ann", std::nullopt, 61)},
        {"in use again after being idle",
         with(session("c7"), [&](auto& s) { s.idleSinceMonotonic = monotonicAgo(300s); }),
         SessionInfo("ann", std::nullopt, 0)},
        {"idle since a moment not yet come",
         with(session("c8"),
              [&](auto& s) {
                  s.idleHint = true;
                  s.idleSinceMonotonic = monotonicAgo(-5s);
              }),
         SessionInfo("ann", std::nullopt, 0)},
        {"a text console's idleness changes unannounced",
         with(session("c9", "tty", ""),
              [&](auto& s) {
                  s.idleHint = true;
                  s.idleSinceMonotonic = monotonicAgo(600s);
              }),
         SessionInfo("ann", std::nullopt, std::nullopt)},
        {"the login screen", with(session("c10"), [](auto& s) { s.sessionClass = "greeter"; }),
         std::nullopt},
        {"root", with(session("c11"), [](auto& s) { s.uid = 0; }), std::nullopt},
        {"nobody", nobody, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watch->show(c.state);
        auto current = presence->current();
        if (current)
            current->activeSince.reset();
        EXPECT_EQ(current, c.expected);
    }
}

// An unlocked hint is believed once the session has been seen locked: its desktop reports it.
TEST_F(SessionPresenceTest, UnlockedIsKnownOnceTheDesktopHasReportedALock) {
    auto c1 = session("c1");
    const auto locked = [&] { return presence->current().value_or(SessionInfo("")).locked; };
    watch->show(showing(c1));
    EXPECT_EQ(locked(), std::nullopt);
    c1.lockedHint = true;
    watch->show(showing(c1));
    EXPECT_EQ(locked(), true);
    c1.lockedHint = false;
    watch->show(showing(c1));
    EXPECT_EQ(locked(), false);
    // Another session's desktop has not said anything yet; the first one's is remembered.
    watch->show(showing(session("c2")));
    EXPECT_EQ(locked(), std::nullopt);
    watch->show(showing(c1));
    EXPECT_EQ(locked(), false);
}

// Whoever listens (the MQTT bridge) hears each change the watch reports, after it is what
// readers see, until the presence stops.
TEST_F(SessionPresenceTest, ListenersHearEachChangeUntilTheStop) {
    int heard = 0; // on the presence's strand; read after show() returned
    std::optional<SessionInfo> seen;
    presence->onChange([&] {
        ++heard;
        seen = presence->current();
    });
    auto c1 = session("c1");
    watch->show(showing(c1));
    EXPECT_EQ(heard, 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->user, "ann");
    c1.lockedHint = true;
    watch->show(showing(c1));
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(seen.value_or(SessionInfo("")).locked, true);
    watch->show(nobody);
    EXPECT_EQ(heard, 3);
    EXPECT_FALSE(seen);

    presence->stop();
    watch->show(showing(c1));
    EXPECT_EQ(heard, 3);
}

// Since when: the creation of the session shown when the daemon starts; later, the moment it
// came to the screen. While logind cannot be asked the login records name the user, and only an
// outage after logind could be asked is logged.
TEST_F(SessionPresenceTest, ActiveSinceAndWhatIsShownWhileLogindCannotBeAsked) {
    EXPECT_EQ(presence->current(), SessionInfo("ann")); // nothing heard yet: the login records
    watch->show(LoginState{.known = false, .problem = "no system bus"});
    EXPECT_EQ(presence->current(), SessionInfo("ann"));

    auto c1 = session("c1");
    c1.createdAt = clocks->now().wall - 3h; // 2025-03-01T15:30:00Z
    watch->show(showing(c1));
    EXPECT_EQ(presence->current()->activeSince, "2025-03-01T15:30:00Z");
    clocks->advance(10min);
    watch->show(showing(session("c2")));
    EXPECT_EQ(presence->current()->activeSince, "2025-03-01T18:40:00Z");

    clocks->advance(5min);
    watch->show(LoginState{.known = false, .problem = "logind does not answer"});
    EXPECT_EQ(presence->current(), SessionInfo("ann"));
    console->set(std::nullopt);
    EXPECT_EQ(presence->current(), std::nullopt);
    watch->show(showing(session("c2"))); // back, the same session: still there since 18:40
    EXPECT_EQ(presence->current()->activeSince, "2025-03-01T18:40:00Z");
    watch->show(nobody);
    EXPECT_EQ(presence->current(), std::nullopt);

    const std::vector<std::string> lines{
        "Cannot follow who is at the screen: logind does not answer",
        "Following who is at the screen again"};
    EXPECT_EQ(log.messages(), lines);
}

TEST_F(SessionPresenceTest, OnlyIfIdleDeclinesWhileSomebodyMayBeUsingTheComputer) {
    struct Case {
        std::string name;
        LoginState state;
        std::int64_t ifIdle;
        bool inUse;
        std::string reason;
    };
    auto idle = session("c1");
    idle.idleHint = true;
    idle.idleSinceMonotonic = monotonicAgo(700s);
    auto active = session("c2");
    active.idleSinceMonotonic = monotonicAgo(5s);
    auto locked = session("c3"); // locked, idleness unreported: still in use
    locked.lockedHint = true;
    const Case cases[] = {
        {"nobody logged in counts as idle", nobody, 600, false, "nobody is at the screen"},
        {"idle long enough", showing(idle), 600, false, "idle for 700 s"},
        {"idle exactly long enough", showing(idle), 700, false, "idle for 700 s"},
        {"idle, not long enough", showing(idle), 701, true, "idle for 700 s, not 701 s"},
        {"in use", showing(active), 600, true, "idle for 0 s, not 600 s"},
        {"in use, and any idleness will do", showing(active), 0, false, "idle for 0 s"},
        {"idleness unknown", showing(locked), 600, true,
         "ann is at the screen and its desktop does not report idle time"},
        {"logind unknown, the login records name somebody", LoginState{.known = false}, 0, true,
         "ann is at the screen and its desktop does not report idle time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watch->show(c.state);
        const auto verdict = presence->idleFor(c.ifIdle);
        EXPECT_EQ(verdict.inUse, c.inUse);
        EXPECT_EQ(verdict.reason, c.reason);
    }
}

// ---------------------------------------------------------------------------------------------
// The watch on logind, against the fake logind on a private bus.

class LogindSessionWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = helper::busTestsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        bus.emplace(dir, "system");
        ASSERT_TRUE(bus->ready()) << "private dbus-daemon did not start";
        logind.emplace(dir, "fake_logind.py", bus->address(), "logind");
        ASSERT_TRUE(logind->ready()) << helper::readFile(dir.file("logind.err"));
        control.emplace(bus->address());
    }
    void TearDown() override {
        if (watch)
            loop.runAndWait([&] { watch->stop(); });
        loop.stop();
    }

    void startWatch(std::string address, std::chrono::seconds longestRetry = 60s) {
        watch = std::make_shared<platform::LogindSessionWatch>(std::move(address), "seat0", 5s,
                                                               longestRetry);
        watch->start(loop.makeStrand(), [this](const LoginState& state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
    }

    // The latest state once it satisfies `wanted`; none after a generous time.
    std::optional<LoginState> waitForState(const std::function<bool(const LoginState&)>& wanted) {
        std::optional<LoginState> found;
        waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                if (!states.empty() && wanted(states.back()))
                    found = states.back();
                return found.has_value();
            },
            20s, 5ms);
        return found;
    }
    std::optional<LoginState> waitForSession(const std::string& id) {
        return waitForState(
            [&](const LoginState& s) { return s.known && s.active && s.active->id == id; });
    }

    std::size_t reads() const {
        const auto lines = logind->lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("GETALL"); }));
    }

    static std::chrono::microseconds monotonicNow() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return std::chrono::seconds(now.tv_sec) +
               std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::nanoseconds(now.tv_nsec));
    }

    orv::test::TemporaryDirectory dir;
    std::optional<helper::PrivateBus> bus;
    std::optional<helper::FakePeer> logind;
    std::optional<FakeLogindControl> control;
    platform::ServicesLoop loop{"test.services"};
    std::shared_ptr<platform::LogindSessionWatch> watch;
    std::mutex mutex;
    std::vector<LoginState> states;
};

TEST_F(LogindSessionWatchTest, FollowsTheScreenThroughLogindsSignals) {
    startWatch(bus->address());
    // The fake has no seat yet: logind's answer is no answer to go by.
    const auto before = waitForState([](const LoginState& s) { return !s.known; });
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->problem.starts_with("Reading the seat's active session failed: "))
        << before->problem;

    control->showSession("c7", 1000, "ann", "user", "wayland", "sway");
    auto shown = waitForSession("c7");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->active->user, "ann");
    EXPECT_EQ(shown->active->uid, 1000u);
    EXPECT_EQ(shown->active->sessionClass, "user");
    EXPECT_EQ(shown->active->type, "wayland");
    EXPECT_EQ(shown->active->desktop, "sway");
    EXPECT_FALSE(shown->active->lockedHint);
    EXPECT_EQ(shown->active->idleSinceMonotonic, 0us);
    const auto created = std::chrono::system_clock::now() - shown->active->createdAt;
    EXPECT_TRUE(created >= 0s && created < 60s);

    control->setLockedHint("c7", true);
    ASSERT_TRUE(waitForState([](const LoginState& s) { return s.active && s.active->lockedHint; }));

    const auto asked = monotonicNow();
    control->setIdle("c7", true, 30);
    const auto idle =
        waitForState([](const LoginState& s) { return s.active && s.active->idleHint; });
    ASSERT_TRUE(idle);
    const auto since = asked - idle->active->idleSinceMonotonic;
    EXPECT_TRUE(since > 29s && since < 40s) << since.count() << " µs";

    control->showNobody();
    ASSERT_TRUE(waitForState([](const LoginState& s) { return s.known && !s.active; }));
    control->showSession("c8", 1001, "bo", "greeter", "x11", "");
    ASSERT_TRUE(waitForSession("c8"));
    control->showSession("c7", 1000, "ann");
    ASSERT_TRUE(waitForSession("c7"));
    control->removeSession("c7");
    ASSERT_TRUE(waitForState([](const LoginState& s) { return s.known && !s.active; }));
}

// Nothing is read again unless logind says that the seat or the session shown changed: a change
// of another session, or time passing, costs nothing.
TEST_F(LogindSessionWatchTest, ReadsOnlyWhatLogindSaysHasChanged) {
    control->showSession("c8", 1001, "bo");
    control->showSession("c7", 1000, "ann");
    startWatch(bus->address());
    ASSERT_TRUE(waitForSession("c7"));
    std::this_thread::sleep_for(500ms);
    const auto settled = reads();

    control->setLockedHint("c8", true); // not the session at the screen
    control->setIdle("c8", true, 5);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reads(), settled);

    control->setLockedHint("c7", true);
    ASSERT_TRUE(waitForState([](const LoginState& s) { return s.active && s.active->lockedHint; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reads(), settled + 1);
}

// A logind slow to answer holds up nothing else on the loop; its answer still arrives.
TEST_F(LogindSessionWatchTest, ASlowLogindHoldsUpNothingElse) {
    control->showSession("c7", 1000, "ann");
    helper::writeFile(dir.file("delay-properties"), "");
    startWatch(bus->address());
    std::this_thread::sleep_for(300ms);
    std::promise<void> other;
    boost::asio::post(loop.executor(), [&] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(2s), std::future_status::ready)
        << "the loop was blocked by the call";
    ASSERT_TRUE(waitForSession("c7"));
}

// Without a bus nothing is known; once it is there, the watch connects on its own.
TEST_F(LogindSessionWatchTest, ABusThatComesLaterIsFollowedOnceThere) {
    const std::string later = dir.file("later.socket");
    startWatch("unix:path=" + later, 2s);
    const auto none = waitForState([](const LoginState& s) { return !s.known; });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->problem.starts_with("Failed to connect to the system bus: "))
        << none->problem;

    helper::PrivateBus laterBus(dir, "later", later);
    ASSERT_TRUE(laterBus.ready());
    helper::FakePeer laterLogind(dir, "fake_logind.py", laterBus.address(), "later-logind");
    ASSERT_TRUE(laterLogind.ready());
    FakeLogindControl(laterBus.address()).showSession("c3", 1000, "ann");
    EXPECT_TRUE(waitForSession("c3"));
    loop.runAndWait([&] { watch->stop(); });
}

// After a lock that worked, the log says whether the desktop reports the screen locked within
// 2 s: through logind's LockedHint, set here as a locker would set it.
TEST_F(LogindSessionWatchTest, ALockConfirmsItselfOrSaysTheDesktopDoesNot) {
    ConsoleSession at;
    std::ofstream(at.helper) << "#!/bin/sh\n";
    std::filesystem::permissions(at.helper, std::filesystem::perms::owner_all);
    control->showSession("c7", 1000, "ann", "user", "wayland", "sway");
    auto presence = std::make_shared<SessionPresence>(
        at.log.logger, loop, std::make_shared<platform::LogindSessionWatch>(bus->address()),
        at.console, at.bridge->platform().accounts, std::make_shared<platform::SystemTimekeeper>());
    presence->start();
    // Known once it has a time of arrival (the login records alone give none).
    ASSERT_TRUE(waitUntil([&] { return presence->current()->activeSince.has_value(); }, 20s));
    MacPowerExecutor executor(at.log.logger, at.bridge, at.launcher, false, presence);

    const auto started = std::chrono::steady_clock::now();
    awaitResult(executor.execute(PowerAction::lock));
    ASSERT_TRUE(at.log.waitFor("Lock requested; the desktop does not report its lock state"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(presence->current()->locked, std::nullopt);

    awaitResult(executor.execute(PowerAction::lock));
    ASSERT_TRUE(at.log.waitFor("Lock screen succeeded", 2));
    control->setLockedHint("c7", true);
    ASSERT_TRUE(at.log.waitFor("Screen locked"));
    const std::vector<std::string> lines{
        "Lock screen succeeded", "Lock requested; the desktop does not report its lock state",
        "Lock screen succeeded", "Screen locked"};
    EXPECT_EQ(at.log.messages(), lines);
    EXPECT_EQ(presence->current()->locked, true);
    control->setLockedHint("c7", false);
    EXPECT_TRUE(waitUntil([&] { return presence->current()->locked == false; }, 20s));

    // A lock that failed is not watched.
    at.launcher.script(FakeLauncher::exited(1));
    awaitResult(executor.execute(PowerAction::lock));
    ASSERT_TRUE(at.log.waitFor("Lock screen failed"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(at.log.messages().size(), lines.size() + 2); // + "launchctl asuser failed ..."
    presence->stop();
}

} // namespace
} // namespace orv::test
