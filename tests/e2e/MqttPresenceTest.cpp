// Who is at the screen, as Home Assistant sees it over MQTT: the built daemon (dry-run) on a
// real mosquitto broker in a namespace the test makes, following the fake logind of a stand-in
// desktop where a test user is logged in, with a real notification server (dunst) on the
// user's session bus. The presence sensors follow logind's changes; the notify entity's
// messages reach the screen through the same path as POST /control/notify; fleet power
// commands with "ifIdle" are declined while somebody uses the machine.
#include "DaemonHarness.hpp"
#include "MqttTestBroker.hpp"
#include "NoticeDesktopTest.hpp"
#include "SessionFixtures.hpp"

#include "FakeLogindControl.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#ifndef ORV_HELPER_BINARY
#error "ORV_HELPER_BINARY must name the built orv-helper"
#endif

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;
using Message = MqttTestBroker::Message;

// Generous: a loaded two-core machine, sanitizer builds.
constexpr auto startTimeout = 20s;
constexpr auto messageTimeout = 20s;
constexpr std::uint16_t port = 8232;
// The session the login records show (FakeSeat's "c7").
const std::string sessionId = "c7";

class MqttPresenceTest : public NoticeDesktopTest {
protected:
    void SetUp() override {
        if (auto reason = MqttTestBroker::unavailableReason())
            GTEST_SKIP() << *reason;
        NoticeDesktopTest::SetUp();
        if (setUpStopped())
            return;
        logind.emplace(desktop->systemBusAddress());
        logind->showSession(sessionId, user->uid(), user->name(), "user", "x11", "");
        broker.emplace(desktop->base() / "broker");
        states = broker->subscribe("orvane/+/state");

        auto options = daemonOptions(port);
        options.environment.insert(
            {{"ORV_STATE_DIR", (desktop->base() / "state").string()},
             {"ORV_DRY_RUN", "1"},
             {"ORV_MDNS_DISABLED", "1"},
             {"ORV_MQTT_URL", broker->url()},
             {"ORV_MQTT_USER", "machine"},
             {"ORV_MQTT_PASSWORD_FILE", broker->machinePasswordFile().string()},
             {"ORV_MQTT_GROUPS", "lab"}});
        options.networkNamespace = broker->netns();
        options.hostName = "desk-1";
        startDaemon(options, "MQTT bridge connected", startTimeout);
        if (setUpStopped())
            return;
        for (const auto& line : daemon->logMessages()) {
            const auto at = line.find(" as device ");
            if (line.starts_with("MQTT bridge connecting") && at != std::string::npos)
                base = "orvane/" + line.substr(at + 11, 32);
        }
        ASSERT_FALSE(base.empty());
    }

    std::string log() const {
        std::string text;
        for (const auto& line : daemon->logMessages())
            text += line + "\n";
        return text;
    }
    bool logged(const std::string& text, std::size_t from = 0) const {
        const auto lines = daemon->logMessages();
        for (auto i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return true;
        return false;
    }
    bool waitForLine(const std::string& text, std::size_t from) const {
        return orv::test::waitUntil([&] { return logged(text, from); }, messageTimeout);
    }

    // The first state published from message `from` on that satisfies `wanted`.
    std::optional<boost::json::object>
    stateWhen(std::size_t from, const std::function<bool(const boost::json::object&)>& wanted,
              std::chrono::milliseconds timeout = messageTimeout) const {
        std::optional<boost::json::object> found;
        orv::test::waitUntil(
            [&] {
                const auto messages = states->messages();
                for (auto i = from; i < messages.size(); ++i) {
                    if (messages[i].topic != base + "/state" || messages[i].payload.empty())
                        continue;
                    auto object = boost::json::parse(messages[i].payload).as_object();
                    if (wanted(object)) {
                        found = std::move(object);
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    std::optional<orv::test::FakeLogindControl> logind;
    std::optional<MqttTestBroker> broker;
    std::unique_ptr<MqttTestBroker::Subscriber> states;
    std::string base; // orvane/<device id>
};

TEST_F(MqttPresenceTest, TheStateFollowsWhoIsAtTheScreen) {
    const boost::json::value name(user->name().c_str());
    const boost::json::value null;
    struct Step {
        const char* what;
        std::function<void()> change;
        boost::json::value user;
        boost::json::value locked;
        // The idle seconds reported: null, or a whole minute from `idleAtLeast` to
        // `idleAtLeast` + 60.
        std::optional<std::int64_t> idleAtLeast;
    };
    const std::vector<Step> steps = {
        {"the user's session, its desktop silent", [] {}, name, null, std::nullopt},
        {"idle for 150 s, rounded to the minute", [&] { logind->setIdle(sessionId, true, 150); },
         name, null, 120},
        {"active again", [&] { logind->setIdle(sessionId, false); }, name, null, 0},
        {"locked", [&] { logind->setLockedHint(sessionId, true); }, name, "ON", 0},
        {"unlocked: this desktop reports its lock",
         [&] { logind->setLockedHint(sessionId, false); }, name, "OFF", 0},
        {"nobody at the screen: a state of its own", [&] { logind->showNobody(); }, null, null,
         std::nullopt},
    };
    std::vector<double> latencies;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The first state may have been published before the test looked.
        const auto from = &step == &steps.front() ? 0 : states->messages().size();
        const auto changed = std::chrono::steady_clock::now();
        step.change();
        const auto state = stateWhen(from, [&](const boost::json::object& s) {
            if (s.at("user") != step.user || s.at("locked") != step.locked)
                return false;
            const auto& idle = s.at("idleSeconds");
            if (!step.idleAtLeast)
                return idle.is_null();
            return idle.is_int64() && idle.as_int64() >= *step.idleAtLeast &&
                   idle.as_int64() <= *step.idleAtLeast + 60 && idle.as_int64() % 60 == 0;
        });
        ASSERT_TRUE(state) << (states->messages().empty() ? "" : states->messages().back().payload)
                           << "\n"
                           << log();
        latencies.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count());
    }
    // The bridge looks at its state every 5 s anyway; a change of presence shows without that
    // wait. One quick step proves it (all of them are quick unless the machine is very busy).
    const double quickest = *std::min_element(latencies.begin() + 1, latencies.end());
    std::printf("[ measured ] quickest presence change on the broker after %.2f s\n", quickest);
    EXPECT_LT(quickest, 2.0);

    // The idle time is rounded: an idle machine's state does not change with every second.
    const auto from = states->messages().size();
    logind->showSession(sessionId, user->uid(), user->name(), "user", "x11", "");
    logind->setIdle(sessionId, true, 200);
    ASSERT_TRUE(stateWhen(from, [](const boost::json::object& s) {
        return s.at("idleSeconds") == 180;
    })) << log();
    const auto idle = states->messages().size();
    std::this_thread::sleep_for(8s);
    // At most one more: the minute may turn.
    EXPECT_LE(states->messages().size(), idle + 1) << states->messages().back().payload;
}

TEST_F(MqttPresenceTest, TheNotifyEntityShowsMessagesAsTheApiDoes) {
    struct Case {
        const char* what;
        std::string topic;
        std::string payload;
        bool retain;
        const char* shown; // what dunst shows (urgency|title|text), or nullptr
        std::string line;  // the line that says what happened
    };
    const std::string own = base + "/command/notify";
    const std::string tooLong(1001, 'x');
    const std::vector<Case> cases = {
        {"Home Assistant's plain text", own, "Dinner is <ready>", false,
         "normal|Message|Dinner is &lt;ready&gt;", "Message shown for client [MQTT] "},
        {"the API's body with a title", own, R"({"title":"Backup","message":"Save your work"})",
         false, "normal|Backup|Save your work", "Message shown for client [MQTT] "},
        {"to a group", "orvane/group/lab/notify", "Class ends in 5 minutes", false,
         "normal|Message|Class ends in 5 minutes", "Message shown for client [MQTT] "},
        {"a key the API does not know", own, R"({"message":"hi","urgency":"critical"})", false,
         nullptr, "refused: Invalid body: unknown key \"urgency\""},
        {"too long", own, tooLong, false, nullptr,
         "refused: Invalid message: longer than 1000 characters"},
        {"empty", own, "", false, nullptr, "refused: Invalid message: empty"},
        {"retained: never shown", own, "Left on the broker", true, nullptr,
         "ignored the retained message on " + own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = daemon->logMessages().size();
        ASSERT_TRUE(broker->publish(c.topic, c.payload, c.retain));
        ASSERT_TRUE(waitForLine(c.line, before)) << log();
        if (!c.retain) {
            EXPECT_TRUE(logged("Message to the screen requested from [MQTT] " + c.topic, before));
        }
        if (c.shown == nullptr) {
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(server->displayed(), 0);
            continue;
        }
        ASSERT_TRUE(server->waitUntilDisplayed(1, 30s)) << log();
        ASSERT_EQ(server->tool({"close"}).exitCode, 0);
        EXPECT_NE(server->history().find(c.shown), std::string::npos) << server->history();
    }
    if (HasFailure())
        return;
    // A retained notify is dropped from the broker, or each test after would see it first.
    ASSERT_TRUE(broker->publish(own, "", true));

    // Many at once: one shown, a few wait their turn, the rest are refused as the API's 429.
    auto before = daemon->logMessages().size();
    const std::vector<std::string> many(8, "Fire drill at 11:00");
    ASSERT_TRUE(broker->publishEach("orvane/all/notify", many));
    EXPECT_TRUE(
        waitForLine("Message refused for client [MQTT] orvane/all/notify: too many messages "
                    "waiting",
                    before))
        << log();
    EXPECT_TRUE(orv::test::waitUntil(
        [&] {
            const auto lines = daemon->logMessages();
            std::size_t asked = 0, done = 0;
            for (auto i = before; i < lines.size(); ++i) {
                asked +=
                    lines[i] == "Message to the screen requested from [MQTT] orvane/all/notify";
                done += lines[i].starts_with("Message shown for client [MQTT] orvane/all/notify") ||
                        lines[i].starts_with("Message refused for client [MQTT] orvane/all/notify");
            }
            return asked == many.size() && done == many.size();
        },
        messageTimeout))
        << log();

    // Nothing that shows notifications in the session; then nobody at the screen.
    server->stop();
    before = daemon->logMessages().size();
    ASSERT_TRUE(broker->publish("orvane/all/notify", "anyone?"));
    EXPECT_TRUE(waitForLine("Message could not be shown for client [MQTT] orvane/all/notify: no "
                            "notification server",
                            before))
        << log();
    desktop->seat().showNobody();
    before = daemon->logMessages().size();
    ASSERT_TRUE(broker->publish(own, "anyone?"));
    EXPECT_TRUE(waitForLine("Message rejected: no active user session", before)) << log();
}

TEST_F(MqttPresenceTest, FleetPowerCommandsOnlyIfIdleAreDeclinedWhileTheMachineIsUsed) {
    using Session = boost::json::object;
    const auto idleFrom = [](std::int64_t low, std::int64_t high) {
        return [=](const Session& s) {
            const auto& idle = s.at("idleSeconds");
            return idle.is_int64() && idle.as_int64() >= low && idle.as_int64() <= high;
        };
    };
    struct Case {
        const char* what;
        std::function<void()> desktopSays;
        std::function<bool(const Session&)> seen; // the daemon knows of it
        std::string topic;
        std::string payload;
        const char* line; // what the daemon logs
        bool runs;
    };
    const std::vector<Case> cases = {
        {"its desktop does not report idle time", [] {},
         [](const Session& s) { return s.at("idleSeconds").is_null(); }, "orvane/all/sleep",
         R"({"ifIdle":600})", "Power action sleep declined for [MQTT] orvane/all/sleep: in use (",
         false},
        {"used a moment ago", [&] { logind->setIdle(sessionId, false); }, idleFrom(0, 0),
         "orvane/group/lab/sleep", R"({"ifIdle":600})",
         "Power action sleep declined for [MQTT] orvane/group/lab/sleep: in use (idle for 0 s, "
         "not 600 s)",
         false},
        {"idle for 15 min, longer than asked", [&] { logind->setIdle(sessionId, true, 900); },
         idleFrom(900, 100000), "orvane/all/shutdown", R"({"ifIdle":600})",
         "[dry-run] would execute: /sbin/shutdown -h now", true},
        {"idle, but not for as long as asked", [&] { logind->setIdle(sessionId, true, 30); },
         idleFrom(30, 599), "orvane/all/reboot", R"({"ifIdle":600})",
         "Power action reboot declined for [MQTT] orvane/all/reboot: in use (idle for", false},
        {"without ifIdle it runs anyway", [] {}, [](const Session&) { return true; },
         "orvane/all/sleep", "PRESS", "[dry-run] would execute: /usr/bin/systemctl suspend", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.desktopSays();
        boost::json::value session;
        EXPECT_TRUE(orv::test::waitUntil(
            [&] {
                const auto info = daemon->request("GET", port, "/control/info", {}, std::nullopt);
                if (info.status != 200)
                    return false;
                session = boost::json::parse(info.body).at("session");
                return session.is_object() && c.seen(session.as_object());
            },
            messageTimeout))
            << session;
        const auto before = daemon->logMessages().size();
        ASSERT_TRUE(broker->publish(c.topic, c.payload));
        ASSERT_TRUE(waitForLine(c.line, before)) << log();
        if (!c.runs) {
            std::this_thread::sleep_for(1s);
            EXPECT_FALSE(logged("[dry-run] would execute", before)) << log();
        }
    }
}

} // namespace
} // namespace orv::e2e
