// Playback keys end to end: the built orv-helper finds the built adapter bundle, perl runs
// the adapter script, and the test client reaches a fake MPRIS player on a private
// session bus.

#include "MediaTestSupport.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <gtest/gtest.h>

#include <map>

namespace orv::test::media {
namespace {

// A small MPRIS2 player on the session bus (fake_mpris_player.py).
const std::string kFakePlayer = std::string(ORV_HELPER_TEST_DIR) + "/fake_mpris_player.py";

class MprisKeys : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/perl", "/usr/bin/python3"}) {
            if (!isExecutable(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        auto probe =
            runProgram("/usr/bin/python3", {"-c", "import dbus, dbus.service, gi.repository.GLib"});
        if (probe.status != 0)
            GTEST_SKIP() << "python3-dbus / python3-gi are not installed: " << probe.err;
        if (!isExecutable(builtAdapterDirectory() + "/MediaRemoteAdapterTestClient")) {
            FAIL() << "the adapter bundle was not built at " << builtAdapterDirectory();
        }
        if (auto why = bus_.start(); !why.empty())
            GTEST_SKIP() << "no private session bus: " << why;
    }

    // Starts a fake player and waits until its name is on the bus. Returns its call log.
    std::string startPlayer(const std::string& name, const std::string& status) {
        std::string log = tmp_ / (name + ".log");
        SpawnOptions options;
        options.env = busEnvironment();
        options.stderrFile = tmp_ / (name + ".stderr");
        pid_t pid = spawnProcess("/usr/bin/python3", {kFakePlayer, log, name, status}, options);
        EXPECT_GT(pid, 0) << std::strerror(errno);
        players_.emplace_back(pid);
        EXPECT_TRUE(
            waitUntil([&] { return readFile(log).find("READY") != std::string::npos; }, 10s))
            << "fake player " << name << " did not start: " << readFile(tmp_ / (name + ".stderr"));
        return log;
    }

    // The calls a player received, without its READY line.
    static std::vector<std::string> callsOf(const std::string& log) {
        auto lines = readLines(log);
        std::erase(lines, "READY");
        return lines;
    }

    EnvOverrides busEnvironment() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}; }

    RunResult mediakey(const std::string& key) {
        auto env = busEnvironment();
        env["ORV_MEDIA_REMOTE_ADAPTER_DIR"] = builtAdapterDirectory();
        return runProgram(helperPath(), {"mediakey", key}, env);
    }

    RunResult adapter(const std::vector<std::string>& words) {
        std::string dir = builtAdapterDirectory();
        std::vector<std::string> args{dir + "/mediaremote-adapter.pl",
                                      dir + "/MediaRemoteAdapter.framework",
                                      dir + "/MediaRemoteAdapterTestClient"};
        args.insert(args.end(), words.begin(), words.end());
        return runProgram("/usr/bin/perl", args, busEnvironment());
    }

    TemporaryDirectory tmp_{"orv-media-mpris"};
    PrivateSessionBus bus_{tmp_.path()};
    std::vector<ChildGuard> players_; // stopped before the bus (declared after it)
};

TEST_F(MprisKeys, EachPlaybackKeyCallsItsMethod) {
    std::string log = startPlayer("one", "Playing");
    const std::vector<std::pair<std::string, std::string>> cases = {{"play", "PlayPause"},
                                                                    {"pause", "Pause"},
                                                                    {"stop", "Stop"},
                                                                    {"next", "Next"},
                                                                    {"previous", "Previous"}};
    std::vector<std::string> expected;
    for (const auto& [key, method] : cases) {
        SCOPED_TRACE(key);
        auto run = mediakey(key);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        expected.push_back(method);
        EXPECT_EQ(callsOf(log), expected);
    }
}

TEST_F(MprisKeys, PlayingPlayerIsPreferredOverPausedAndStopped) {
    // Started last, so each of these would win a tie.
    std::string playing = startPlayer("playing", "Playing");
    std::string paused = startPlayer("paused", "Paused");
    std::string stopped = startPlayer("stopped", "Stopped");

    auto run = mediakey("next");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(callsOf(playing), std::vector<std::string>{"Next"});
    EXPECT_TRUE(callsOf(paused).empty());
    EXPECT_TRUE(callsOf(stopped).empty());
}

TEST_F(MprisKeys, PausedBeatsStoppedAndTheNewestWinsATie) {
    std::string olderPaused = startPlayer("older", "Paused");
    std::string newerPaused = startPlayer("newer", "Paused");
    std::string stopped = startPlayer("stopped", "Stopped");

    auto run = mediakey("previous");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(callsOf(newerPaused), std::vector<std::string>{"Previous"});
    EXPECT_TRUE(callsOf(olderPaused).empty());
    EXPECT_TRUE(callsOf(stopped).empty());
}

TEST_F(MprisKeys, NoPlayerMeansSendFailedAfterSelfTest) {
    auto run = mediakey("play");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The send run and then the self-test run each report the empty bus.
    const std::string noPlayer = "No media player found on the session bus\n";
    EXPECT_EQ(run.err, noPlayer + noPlayer + "MediaRemote adapter send failed\n");
}

TEST_F(MprisKeys, AdapterSelfTestNeedsAReachablePlayer) {
    EXPECT_EQ(adapter({"test"}).status, 1);
    startPlayer("one", "Stopped");
    auto run = adapter({"test"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "org.mpris.MediaPlayer2.one Stopped\n");
}

TEST_F(MprisKeys, AdapterRejectsMalformedCommands) {
    std::string log = startPlayer("one", "Playing");
    const std::vector<std::vector<std::string>> cases = {
        {"send"},           {"send", "0"},  {"send", "6"},     {"send", "2\n"}, {"send", "02"},
        {"send", "2", "3"}, {"send", "-1"}, {"test", "extra"}, {"play"},        {}};
    for (const auto& words : cases) {
        SCOPED_TRACE(testing::PrintToString(words));
        auto run = adapter(words);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("Usage: mediaremote-adapter.pl"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(callsOf(log).empty());
}

// The script (which keeps its own check of the numbers) and the client take exactly the codes
// the shared vocabulary declares, each for its command.
TEST_F(MprisKeys, AdapterTakesExactlyTheSharedCommandCodes) {
    std::string log = startPlayer("one", "Playing");
    using orv::MediaRemoteCommand;
    const std::map<MediaRemoteCommand, std::string> methods = {
        {MediaRemoteCommand::pause, "Pause"},       {MediaRemoteCommand::playPause, "PlayPause"},
        {MediaRemoteCommand::stop, "Stop"},         {MediaRemoteCommand::next, "Next"},
        {MediaRemoteCommand::previous, "Previous"},
    };
    std::vector<std::string> expected;
    for (std::uint32_t code = 0; code <= 9; ++code) {
        SCOPED_TRACE(code);
        auto run = adapter({std::string(orv::MediaRemoteAdapterFiles::send), std::to_string(code)});
        if (const auto command = orv::mediaRemoteCommandFromNumber(code)) {
            EXPECT_EQ(orv::commandNumber(*command), code);
            EXPECT_EQ(run.status, 0) << run.err;
            expected.push_back(methods.at(*command));
        } else {
            EXPECT_EQ(run.status, 2) << run.err;
        }
    }
    EXPECT_EQ(expected.size(), methods.size());
    EXPECT_EQ(callsOf(log), expected);
}

TEST_F(MprisKeys, AdapterChecksItsFrameworkAndClient) {
    std::string dir = builtAdapterDirectory();
    auto noFramework = runProgram("/usr/bin/perl",
                                  {dir + "/mediaremote-adapter.pl", tmp_ / "missing.framework",
                                   dir + "/MediaRemoteAdapterTestClient", "test"},
                                  busEnvironment());
    EXPECT_EQ(noFramework.status, 1);
    EXPECT_NE(noFramework.err.find("framework not found"), std::string::npos) << noFramework.err;

    writeFile(tmp_ / "client", "#!/bin/sh\nexit 0\n", 0644);
    auto badClient = runProgram("/usr/bin/perl",
                                {dir + "/mediaremote-adapter.pl",
                                 dir + "/MediaRemoteAdapter.framework", tmp_ / "client", "test"},
                                busEnvironment());
    EXPECT_EQ(badClient.status, 1);
    EXPECT_NE(badClient.err.find("not executable"), std::string::npos) << badClient.err;
}

TEST(MprisBundle, IsLaidOutBesideTheHelper) {
    std::string dir = builtAdapterDirectory();
    EXPECT_TRUE(isExecutable(dir + "/mediaremote-adapter.pl"));
    EXPECT_TRUE(fs::is_directory(dir + "/MediaRemoteAdapter.framework"));
    EXPECT_TRUE(isExecutable(dir + "/MediaRemoteAdapterTestClient"));

    // Without the environment variable the helper finds the bundle beside itself: with no
    // session bus at all the send fails in the adapter, not in the search.
    auto run = runProgram(helperPath(), {"mediakey", "stop"},
                          {{"ORV_MEDIA_REMOTE_ADAPTER_DIR", std::nullopt},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orv-test-bus"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.find("MediaRemote adapter bundle not found"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("MediaRemote adapter send failed\n")) << run.err;
}

} // namespace
} // namespace orv::test::media
