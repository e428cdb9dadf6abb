// Who is at the screen, end to end: the built daemon follows the fake logind of a stand-in
// desktop over its system bus (the session shown at seat0, its lock and idle hints), confirms a
// lock the built orv-helper asked logind for, and puts a message on the screen of a test user
// logged in there, where a real notification server (dunst on the user's session bus) shows it.
#include "DaemonHarness.hpp"
#include "NoticeDesktopTest.hpp"
#include "SessionFixtures.hpp"

#include "FakeLogindControl.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#ifndef ORV_HELPER_BINARY
#error "ORV_HELPER_BINARY must name the built orv-helper"
#endif

namespace orv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto lineTimeout = 20s;
constexpr std::uint16_t port = 8196;
const std::string jsonType = "Content-Type: application/json";

class PresenceDaemonTest : public NoticeDesktopTest {
protected:
    void SetUp() override {
        NoticeDesktopTest::SetUp();
        if (setUpStopped())
            return;
        logind.emplace(desktop->systemBusAddress());
        // The session the login records show (FakeSeat's "c7"), as logind shows it.
        logind->showSession("c7", user->uid(), user->name(), "user", "x11", "");
        startDaemon(daemonOptions(port), "HTTP server listening", startTimeout);
    }

    HttpResult request(const std::string& method, const std::string& path,
                       const std::optional<std::string>& body = std::nullopt) {
        return daemon->request(method, port, path, {jsonType}, body);
    }
    boost::json::value session() {
        const auto info = request("GET", "/control/info");
        EXPECT_EQ(info.status, 200) << info.body;
        return boost::json::parse(info.body).at("session");
    }
    // The session once `wanted` holds for it; the last one seen otherwise.
    boost::json::value sessionWhen(const std::function<bool(const boost::json::value&)>& wanted) {
        boost::json::value seen;
        orv::test::waitUntil(
            [&] {
                seen = session();
                return wanted(seen);
            },
            lineTimeout);
        return seen;
    }

    std::optional<orv::test::FakeLogindControl> logind;
};

TEST_F(PresenceDaemonTest, ControlInfoFollowsLogindAndALockConfirmsItself) {
    const auto shown = sessionWhen([](const boost::json::value& s) {
        return s.is_object() && s.at("activeSince").is_string();
    });
    ASSERT_TRUE(shown.is_object()) << shown;
    EXPECT_EQ(shown.at("user"), user->name().c_str());
    EXPECT_TRUE(shown.at("locked").is_null()); // this desktop has not said a thing yet
    EXPECT_TRUE(shown.at("idleSeconds").is_null());

    logind->setIdle("c7", true, 90);
    const auto idle =
        sessionWhen([](const boost::json::value& s) { return s.at("idleSeconds").is_int64(); });
    ASSERT_TRUE(idle.at("idleSeconds").is_int64()) << idle;
    EXPECT_GE(idle.at("idleSeconds").as_int64(), 90);
    EXPECT_LT(idle.at("idleSeconds").as_int64(), 90 + 60);

    // The helper locks through logind; a locker that does not report it.
    ASSERT_EQ(request("POST", "/control/lock").status, 200);
    ASSERT_TRUE(daemon->waitForLogMessage(
        "Lock requested; the desktop does not report its lock state", lineTimeout))
        << daemon->standardError();
    EXPECT_TRUE(desktop->logind().waitForLine("LOCK c7"));
    EXPECT_TRUE(session().at("locked").is_null());

    // One that does, as GNOME's.
    desktop->setSwitch("lock-sets-hint", true);
    ASSERT_EQ(request("POST", "/control/lock").status, 200);
    ASSERT_TRUE(daemon->waitForLogMessage("Screen locked", lineTimeout)) << daemon->standardError();
    EXPECT_EQ(session().at("locked"), true);
    logind->setLockedHint("c7", false);
    EXPECT_EQ(sessionWhen([](const boost::json::value& s) {
                  return s.at("locked") == false;
              }).at("locked"),
              false);

    logind->showNobody();
    EXPECT_TRUE(sessionWhen([](const boost::json::value& s) { return s.is_null(); }).is_null());
}

TEST_F(PresenceDaemonTest, AMessageAppearsAtTheScreen) {
    const auto answer = request("POST", "/control/notify",
                                R"({"title":"Backup","message":"Please save <all> your work"})");
    EXPECT_EQ(answer.status, 200) << answer.body << daemon->standardError();
    EXPECT_EQ(answer.body, R"({"status":true})");
    ASSERT_TRUE(server->waitUntilDisplayed(1, 30s)) << daemon->standardError();
    ASSERT_EQ(server->tool({"close"}).exitCode, 0);
    const std::string record = server->history();
    EXPECT_NE(record.find("normal|Backup|Please save &lt;all&gt; your work"), std::string::npos)
        << record;

    // Without a title, who sent it.
    ASSERT_EQ(request("POST", "/control/notify", R"({"message":"Lunch?"})").status, 200);
    ASSERT_TRUE(server->waitUntilDisplayed(1, 30s));
    ASSERT_EQ(server->tool({"close"}).exitCode, 0);
    EXPECT_NE(server->history().find("normal|Message from 127.0.0.1|Lunch?"), std::string::npos);

    // Nothing that shows notifications in the session.
    server->stop();
    const auto nothing = request("POST", "/control/notify", R"({"message":"anyone?"})");
    EXPECT_EQ(nothing.status, 503);
    EXPECT_EQ(nothing.body, R"({"status":false,"error":"No notification server at the screen"})");

    // Nobody at the screen.
    desktop->seat().showNobody();
    const auto nobody = request("POST", "/control/notify", R"({"message":"anyone?"})");
    EXPECT_EQ(nobody.status, 503);
    EXPECT_EQ(nobody.body, R"({"status":false,"error":"No active user session"})");
}

} // namespace
} // namespace orv::e2e
