// Media keys through the whole daemon: the playback keys reach a fake MPRIS player on the
// test user's session bus through the installed media adapter, the volume keys change the
// user's real PipeWire null sink through the built orv-helper, both started by the daemon
// as the user.
#include "DaemonHarness.hpp"
#include "DesktopStandIn.hpp"
#include "SessionFixtures.hpp"
#include "TextPatterns.hpp"

#include <gtest/gtest.h>

#include <cmath>

#ifndef ORV_HELPER_BINARY
#error "ORV_HELPER_BINARY must name the built orv-helper"
#endif
#ifndef ORV_MEDIA_ADAPTER_DIR
#error "ORV_MEDIA_ADAPTER_DIR must name the built media adapter bundle"
#endif

namespace orv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startTimeout = 20s;
constexpr std::uint16_t port = 8192;
const std::string ok = R"({"status":true})";

using orv::test::withoutPort;

class MediaRoutesTest : public UserDesktopTest {
protected:
    void SetUp() override {
        UserDesktopTest::SetUp();
        if (setUpStopped())
            return;
        // The adapter at its installed place: a directory of ours is mounted over /usr/local
        // in the daemon's namespace, so nothing is created on the machine.
        const fs::path adapter = usrLocal() / "libexec/orvane-server/MediaRemoteAdapter";
        fs::create_directories(adapter.parent_path());
        fs::copy(ORV_MEDIA_ADAPTER_DIR, adapter, fs::copy_options::recursive);
        for (const auto& path :
             {usrLocal(), usrLocal() / "libexec", usrLocal() / "libexec/orvane-server", adapter}) {
            openUp(path);
        }
    }

    fs::path usrLocal() const { return desktop->base() / "usr-local"; }

    std::unique_ptr<DaemonProcess> startDaemon() {
        DaemonOptions options;
        options.environment = {{"ORV_CONFIG_DIR", (desktop->base() / "config").string()},
                               {"ORV_PORT", std::to_string(port)},
                               {"ORV_HELPER_PATH", helper.string()}};
        options.runDirectory = desktop->runDirectory();
        options.bindMounts = {{usrLocal(), "/usr/local"}};
        auto daemon = std::make_unique<DaemonProcess>(desktop->base() / "daemon", options);
        // Every start-up line first: the lines after each request are compared.
        EXPECT_TRUE(daemon->waitUntilStarted(startTimeout)) << daemon->standardError();
        return daemon;
    }

    // The log's messages from `from` on, with the client's port written as PORT.
    static std::vector<std::string> linesSince(const DaemonProcess& daemon, std::size_t from) {
        const auto messages = daemon.logMessages();
        std::vector<std::string> lines;
        for (auto it = messages.begin() + static_cast<long>(std::min(from, messages.size()));
             it != messages.end(); ++it) {
            lines.push_back(withoutPort(*it));
        }
        return lines;
    }
};

TEST_F(MediaRoutesTest, PlaybackKeysReachThePlayerOfTheUsersSession) {
    const std::string calls = desktop->startPlayer("e2e", "Playing");
    ASSERT_FALSE(calls.empty()) << "the fake player did not come up";
    auto daemon = startDaemon();

    const std::pair<std::string, std::string> cases[] = {
        {"play", "PlayPause"}, {"pause", "Pause"},       {"stop", "Stop"},
        {"next", "Next"},      {"previous", "Previous"},
    };
    std::vector<std::string> expected{"READY"};
    for (const auto& [key, method] : cases) {
        SCOPED_TRACE(key);
        const auto before = daemon->logMessages().size();
        const auto answer = daemon->request("POST", port, "/control/media/" + key);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, ok);
        expected.push_back(method);
        EXPECT_EQ(helper::test::readLines(calls), expected);
        EXPECT_EQ(linesSince(*daemon, before),
                  (std::vector<std::string>{
                      "Media key " + key + " requested from [IPv4]127.0.0.1:PORT",
                      "Media key " + key + " succeeded",
                      "Media key " + key + " succeeded for client [IPv4]127.0.0.1:PORT"}));
    }

    // No player left: the adapter's send fails, its self-test runs, and the client hears so.
    desktop->stopPlayers();
    const auto before = daemon->logMessages().size();
    const auto answer = daemon->request("POST", port, "/control/media/play");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"status":false,"error":"Media key command failed"})");
    EXPECT_EQ(
        linesSince(*daemon, before),
        (std::vector<std::string>{"Media key play requested from [IPv4]127.0.0.1:PORT",
                                  "launchctl asuser failed with status 1",
                                  "MediaRemote send failed for play; running adapter test",
                                  "launchctl asuser failed with status 1", "Media key play failed",
                                  "Media key play failed for client [IPv4]127.0.0.1:PORT"}));

    // Nobody at the screen: refused before anything runs.
    desktop->seat().showNobody();
    const auto refused = daemon->request("POST", port, "/control/media/next");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"status":false,"error":"No active user session"})");
    EXPECT_EQ(daemon->logMessages().back(), "Media key next rejected: no active user session");
}

TEST_F(MediaRoutesTest, VolumeKeysChangeTheUsersMixer) {
    if (const auto error = desktop->startMixer(); !error.empty()) {
        if (error.ends_with("is not installed")) {
            GTEST_SKIP() << error;
        }
        FAIL() << error;
    }
    auto daemon = startDaemon();
    struct Case {
        double volume;
        bool muted;
        std::string key;
        double volumeAfter;
        bool mutedAfter;
    };
    const Case cases[] = {
        {0.40, false, "volume-up", 0.46, false},
        {0.46, false, "volume-down", 0.40, false},
        {0.50, false, "mute", 0.50, true},
        {0.50, true, "mute", 0.50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(desktop->setVolume(c.volume));
        ASSERT_TRUE(desktop->setMuted(c.muted));
        const auto answer = daemon->request("POST", port, "/control/media/" + c.key);
        EXPECT_EQ(answer.status, 200) << answer.body << daemon->standardError();
        EXPECT_EQ(answer.body, ok);
        const auto after = desktop->sink();
        EXPECT_NEAR(after.volume, c.volumeAfter, 0.005);
        EXPECT_EQ(after.muted, c.mutedAfter);
        EXPECT_TRUE(daemon->logMessages().back().starts_with(
            "Media key " + c.key + " succeeded for client [IPv4]127.0.0.1:"));
    }
}

} // namespace
} // namespace orv::e2e
