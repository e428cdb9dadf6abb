// Media keys: the client text of the log lines, and the eight routes over real sockets with the
// controller and the session bridge on a fake launcher.
#include "ControlTestSupport.hpp"
#include "TestServer.hpp"
#include "TextPatterns.hpp"
#include "platform/ServicesLoop.hpp"

#include "control/MacMediaController.hpp"
#include "control/MediaRoutes.hpp"
#include "control/SessionBridge.hpp"
#include "platform/linux/SetprivUserLaunch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include <boost/json.hpp>

namespace orv::test {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

TEST(MediaRoutes, ClientText) {
    const std::pair<std::optional<ip::tcp::endpoint>, std::string> cases[] = {
        {ip::tcp::endpoint(ip::make_address("192.168.1.20"), 52344), "[IPv4]192.168.1.20:52344"},
        {ip::tcp::endpoint(ip::make_address("fe80::1"), 5154), "[IPv6]fe80::1:5154"},
        {std::nullopt, "unknown"},
    };
    for (const auto& [peer, text] : cases)
        EXPECT_EQ(mediaClientDescription(peer), text);
}

using orv::test::withoutPort;

class MediaRoutesTest : public ::testing::Test, protected ConsoleSession {
protected:
    // The adapter bundle is nowhere: the playback keys fail in the bridge.
    MediaRoutesTest() : ConsoleSession("no-adapter") {}

    void start(bool dryRun) {
        std::ofstream(helper) << "#!/bin/sh\n";
        fs::permissions(helper, fs::perms::owner_all);
        controller = std::make_shared<MacMediaController>(log.logger, bridge, dryRun, loop);
        registerMediaRoutes(server.app, controller, bridge, log.logger);
        server.start();
    }

    // The server first (its requests may wait for the controller), then what waits in the loop.
    void TearDown() override {
        server.app.shutdown();
        loop.shutDown();
    }

    HttpAnswer post(const std::string& key, std::optional<std::string> body = std::nullopt) {
        auto client = server.client();
        return client.request("POST", "/control/media/" + key,
                              {{"Content-Type", "application/json"}}, std::move(body));
    }

    // The log since `from`, with the client's port written as PORT.
    std::vector<std::string> linesSince(std::size_t from) const {
        std::vector<std::string> lines;
        const auto messages = log.messages();
        for (auto it = messages.begin() + static_cast<long>(from); it < messages.end(); ++it)
            lines.push_back(withoutPort(*it));
        return lines;
    }

    platform::ServicesLoop loop{"test.services"};
    std::shared_ptr<MacMediaController> controller;
    TestServer server;
};

const boost::json::value ok{{"status", true}};

boost::json::value error(const char* text) {
    return boost::json::value{{"status", false}, {"error", text}};
}

TEST_F(MediaRoutesTest, DryRunAnswersEveryKeyAndNeedsSomebodyAtTheScreen) {
    start(true);
    for (const MediaKey key : MediaKey::allCases) {
        const std::string name(key.rawValue());
        SCOPED_TRACE(name);
        const auto before = log.messages().size();
        const auto answer = post(name, "whatever");
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.json(), ok);
        EXPECT_EQ(linesSince(before),
                  (std::vector<std::string>{
                      "Media key " + name + " requested from [IPv4]127.0.0.1:PORT",
                      "[dry-run] would execute: orv-helper mediakey " + name,
                      "Media key " + name + " succeeded for client [IPv4]127.0.0.1:PORT"}));
    }

    console->set(std::nullopt);
    for (const MediaKey key : MediaKey::allCases) {
        const std::string name(key.rawValue());
        const auto before = log.messages().size();
        const auto answer = post(name);
        EXPECT_EQ(answer.status, 503u) << name;
        EXPECT_EQ(answer.json(), error("No active user session"));
        EXPECT_EQ(
            linesSince(before),
            (std::vector<std::string>{"Media key " + name + " requested from [IPv4]127.0.0.1:PORT",
                                      "Media key " + name + " rejected: no active user session"}));
    }
    EXPECT_TRUE(launcher.requests().empty());
}

TEST_F(MediaRoutesTest, TheAnswerSaysWhetherTheKeyWasSent) {
    start(false);
    struct Case {
        std::string key;
        std::optional<platform::ProcessOutcome> outcome;
        unsigned status;
        std::vector<std::string> middle; // between the request line and the last line
    };
    const Case cases[] = {
        {"volume-up", FakeLauncher::exited(0), 200, {"Media key volume-up succeeded"}},
        {"mute",
         FakeLauncher::exited(1),
         500,
         {"launchctl asuser failed with status 1", "Media key mute failed"}},
        {"play",
         std::nullopt,
         500,
         {"MediaRemote adapter bundle missing at " + (scratch.path() / "no-adapter").string(),
          "Media key play failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.outcome)
            launcher.script(*c.outcome);
        const auto launches = launcher.requests().size();
        const auto before = log.messages().size();
        const auto answer = post(c.key);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.json(), c.status == 200 ? ok : error("Media key command failed"));
        auto expected = c.middle;
        expected.insert(expected.begin(),
                        "Media key " + c.key + " requested from [IPv4]127.0.0.1:PORT");
        expected.push_back("Media key " + c.key + (c.status == 200 ? " succeeded" : " failed") +
                           " for client [IPv4]127.0.0.1:PORT");
        EXPECT_EQ(linesSince(before), expected);
        const auto requests = launcher.requests();
        ASSERT_EQ(requests.size(), launches + (c.outcome ? 1 : 0));
        if (c.outcome) {
            const auto& words = requests.back().arguments;
            ASSERT_GE(words.size(), 2u);
            EXPECT_EQ(std::vector<std::string>(words.end() - 3, words.end()),
                      (std::vector<std::string>{helper, "mediakey", c.key}));
        }
    }
}

// A key held down on a phone: the presses of one user run one at a time, a few wait their
// turn, and the rest are turned away instead of each starting a process at once.
TEST_F(MediaRoutesTest, KeysOfOneUserRunOneAtATimeWithAShortQueue) {
    start(false);
    launcher.holdCompletions();
    // The queue's length as the API documents it: one press runs, eight wait, more are 429.
    constexpr std::size_t waiting = 8;
    constexpr std::size_t presses = waiting + 4;
    constexpr std::size_t refusedCount = presses - waiting - 1;
    std::deque<HttpTestClient> clients;
    for (std::size_t i = 0; i < presses; ++i) {
        clients.emplace_back(server.port);
        clients.back().send("POST", "/control/media/volume-up");
    }
    // One runs, the queue fills up, and the rest are refused at once.
    const std::string refusal =
        "Media key volume-up refused for client [IPv4]127.0.0.1:PORT: too many keys waiting";
    const auto refusals = [&] {
        const auto lines = linesSince(0);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), refusal));
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (refusals() < refusedCount && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(refusals(), refusedCount);
    EXPECT_EQ(launcher.requests().size(), 1u) << "more than one key ran at once";

    // The queued ones run one after another: never a second one before the first has ended.
    std::atomic<bool> overlapped{false};
    std::thread releaser([&] {
        for (std::size_t released = 0; released <= waiting;) {
            if (launcher.requests().size() > released + 1)
                overlapped = true;
            if (launcher.releaseNext())
                ++released;
            else if (std::chrono::steady_clock::now() > deadline + 30s)
                return;
            else
                std::this_thread::sleep_for(2ms);
        }
    });
    std::map<unsigned, std::size_t> statuses;
    for (auto& client : clients) {
        const auto answer = client.read();
        ++statuses[answer.status];
        if (answer.status == 429) {
            EXPECT_EQ(answer.header("Retry-After"), "1");
        }
    }
    releaser.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(statuses,
              (std::map<unsigned, std::size_t>{{200u, waiting + 1}, {429u, refusedCount}}));
    EXPECT_EQ(launcher.requests().size(), waiting + 1);

    // A key pressed afterwards is served again.
    auto late = server.client();
    std::thread again([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!launcher.releaseNext() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    });
    EXPECT_EQ(late.request("POST", "/control/media/volume-up").status, 200u);
    again.join();
}

} // namespace
} // namespace orv::test
