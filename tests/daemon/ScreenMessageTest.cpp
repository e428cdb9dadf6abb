// Messages to the person at the screen (POST /control/notify): the helper they run in the
// user's session, the bodies refused and why, the answers when nobody or nothing can show
// them, and the turns of one user's messages with their bounded queue. Over real sockets, with
// a fake launcher playing orv-helper; ann (user 1000) is at the console.
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"

#include "control/MessageRoutes.hpp"
#include "control/ScreenMessages.hpp"
#include "platform/ServicesLoop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

class ScreenMessageTest : public ::testing::Test, protected ConsoleSession {
protected:
    void SetUp() override {
        std::ofstream(helper) << "#!/bin/sh\n";
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
        registerMessageRoutes(server.app, messages, bridge, log.logger);
        server.start();
    }
    void TearDown() override {
        server.app.shutdown();
        loop.shutDown();
    }

    HttpAnswer post(std::optional<std::string> body) {
        auto client = server.client();
        return client.request("POST", "/control/notify", {{"Content-Type", "application/json"}},
                              std::move(body));
    }

    // The helper's words after its path, for each helper run so far.
    std::vector<std::vector<std::string>> helperRuns() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& request : launcher.requests()) {
            const auto at = std::find(request.arguments.begin(), request.arguments.end(), helper);
            if (at != request.arguments.end())
                runs.emplace_back(std::next(at), request.arguments.end());
        }
        return runs;
    }

    static std::vector<std::string> shown(const std::string& title, const std::string& message) {
        return {"notify", "--kind", "message", "--title", title, "--body", message};
    }

    platform::ServicesLoop loop{"test.services"};
    std::shared_ptr<ScreenMessages> messages =
        std::make_shared<ScreenMessages>(log.logger, bridge, loop);
    TestServer server;
};

TEST_F(ScreenMessageTest, AMessageIsShownThroughTheHelperInTheUsersSession) {
    const auto answer = post(R"({"title":"Backup","message":"Save <now> & log off\n— Admin"})");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json(), (boost::json::value{{"status", true}}));
    // Without a title, the sender's address is the title; a null one is none.
    EXPECT_EQ(post(R"({"message":"Lunch?"})").status, 200u);
    EXPECT_EQ(post(R"({"message":"Lunch?","title":null})").status, 200u);
    std::string longest; // 1000 characters of 3 bytes each
    for (int i = 0; i < 1000; ++i)
        longest += "\u20ac";
    std::string longestTitle;
    for (int i = 0; i < 100; ++i)
        longestTitle += "\u00e9";
    EXPECT_EQ(post(R"({"title":")" + longestTitle + R"(","message":")" + longest + R"("})").status,
              200u);

    const std::vector<std::vector<std::string>> expected{
        shown("Backup", "Save <now> & log off\n— Admin"),
        shown("Message from 127.0.0.1", "Lunch?"),
        shown("Message from 127.0.0.1", "Lunch?"),
        shown(longestTitle, longest),
    };
    EXPECT_EQ(helperRuns(), expected);
    // Run as ann, in her session, as every helper is.
    EXPECT_EQ(launcher.requests().front().executable, "/usr/bin/setpriv");

    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_TRUE(std::regex_match(
        messages[0],
        std::regex(R"(Message to the screen requested from \[IPv4\]127\.0\.0\.1:\d+)")))
        << messages[0];
    EXPECT_TRUE(std::regex_match(
        messages[1], std::regex(R"(Message shown for client \[IPv4\]127\.0\.0\.1:\d+)")))
        << messages[1];
}

// Each body that cannot be shown as it is gets 400 with what is wrong, and nothing is run.
TEST_F(ScreenMessageTest, BodiesThatCannotBeShownAreRefusedWithWhatIsWrong) {
    const std::string notObject =
        R"(Invalid body: expected a JSON object with "message" and optionally "title")";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, notObject},
        {"  ", notObject},
        {"not json", notObject},
        {R"(["message","hi"])", notObject},
        {R"("hi")", notObject},
        {R"({"message":"hi"} trailing)", notObject},
        {R"({"message":"hi","colour":"red"})", R"(Invalid body: unknown key "colour")"},
        {R"({"Message":"hi"})", R"(Invalid body: unknown key "Message")"},
        {R"({"message":"hi","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1})",
         R"(Invalid body: unknown key "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…")"},
        {R"({"message":"hi","message":"ho"})", R"(Invalid body: "message" given twice)"},
        {R"({"title":"a","message":"hi","title":"b"})", R"(Invalid body: "title" given twice)"},
        {R"({"title":"t"})", "Missing message"},
        {R"({"message":null})", "Missing message"},
        {"{}", "Missing message"},
        {R"({"message":5})", "Invalid message: not text"},
        {R"({"message":["hi"]})", "Invalid message: not text"},
        {R"({"message":"hi","title":7})", "Invalid title: not text"},
        {R"({"message":")" + std::string(1001, 'x') + R"("})",
         "Invalid message: longer than 1000 characters"},
        {R"({"message":"hi","title":")" + std::string(101, 't') + R"("})",
         "Invalid title: longer than 100 characters"},
        {R"({"message":""})", "Invalid message: empty"},
        {R"({"message":" \n "})", "Invalid message: empty"},
        {R"({"message":"a\u0000b"})", "Invalid message: control characters"},
        {R"({"message":"\u001b[2J"})", "Invalid message: control characters"},
        {R"({"message":"hi","title":"two\nlines"})", "Invalid title: control characters"},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body.value_or("no body"));
        const auto answer = post(body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", error}}));
    }
    EXPECT_TRUE(launcher.requests().empty());
}

TEST_F(ScreenMessageTest, NobodyOrNothingToShowItIsSaidSo) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        unsigned status;
        std::string error;
        std::string line; // the last log line, without the client
    };
    const Case cases[] = {
        {"nobody at the screen", [&] { console->set(std::nullopt); }, 503, "No active user session",
         "Message rejected: no active user session"},
        {"no notification server",
         [&] {
             console->set(platform::ConsoleUser{1000, {}});
             launcher.script(FakeLauncher::exited(HelperExitStatus::notifyUnavailable));
         },
         503, "No notification server at the screen",
         "Message could not be shown for client : no notification server"},
        {"the server refused it", [&] { launcher.script(FakeLauncher::exited(1)); }, 500,
         "Message could not be shown",
         "Message could not be shown for client : orv-helper notify failed"},
        {"the helper was killed", [&] { launcher.script(FakeLauncher::exited(9, {}, true)); }, 500,
         "Message could not be shown",
         "Message could not be shown for client : orv-helper notify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto answer = post(R"({"message":"hi"})");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", c.error}}));
        EXPECT_EQ(std::regex_replace(log.messages().back(),
                                     std::regex(R"(\[IPv4\]127\.0\.0\.1:\d+)"), ""),
                  c.line);
    }
    EXPECT_TRUE(log.contains("launchctl asuser failed with status 9"));
}

// One user's messages are shown one after another, in the order they came; a few wait, more
// are refused until the queue drains.
TEST_F(ScreenMessageTest, MessagesOfOneUserTakeTurnsAndTheQueueIsBounded) {
    launcher.holdCompletions();
    const std::size_t queued = 1 + ScreenMessages::maximumWaiting;
    std::deque<HttpTestClient> clients; // not movable: made in place
    for (std::size_t i = 0; i < queued; ++i) {
        clients.emplace_back(server.port);
        clients.back().send("POST", "/control/notify", {{"Content-Type", "application/json"}},
                            R"({"message":"number )" + std::to_string(i) + R"("})");
        // In this order: each is waiting before the next is sent.
        ASSERT_TRUE(waitUntil([&] { return log.messages().size() == i + 1; }, 20s));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(helperRuns().size(), 1u); // the others wait for their turn

    const auto refused = post(R"({"message":"one too many"})");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_TRUE(std::regex_match(
        log.messages().back(),
        std::regex(R"(Message refused for client \[IPv4\]127\.0\.0\.1:\d+: too many messages )"
                   R"(waiting)")));

    for (std::size_t done = 0; done < queued; ++done)
        ASSERT_TRUE(waitUntil([&] { return launcher.releaseNext(); }, 20s)) << done;
    for (auto& client : clients)
        EXPECT_EQ(client.read().status, 200u);
    std::vector<std::vector<std::string>> expected;
    for (std::size_t i = 0; i < queued; ++i)
        expected.push_back(shown("Message from 127.0.0.1", "number " + std::to_string(i)));
    EXPECT_EQ(helperRuns(), expected);

    auto again = server.client();
    again.send("POST", "/control/notify", {{"Content-Type", "application/json"}},
               R"({"message":"room again"})");
    ASSERT_TRUE(waitUntil([&] { return launcher.releaseNext(); }, 20s));
    EXPECT_EQ(again.read().status, 200u);
}

} // namespace
} // namespace orv::test
