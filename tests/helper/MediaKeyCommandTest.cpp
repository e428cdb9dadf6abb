// The media key command in process, with fake tools: where the adapter bundle is looked
// for, which directory wins, how a playback key reaches perl, the mixers of the volume
// keys, and the macOS form with a fake osascript.

#include "LinuxMediaKeys.hpp"
#include "LinuxVolumeControl.hpp"
#include "MacMediaKeys.hpp"
#include "MediaRemoteAdapter.hpp"
#include "MediaTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orv::helper {
namespace {

using orv::test::TemporaryDirectory;
using orv::test::media::readFile;
using orv::test::media::readLines;
using orv::test::media::writeFile;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Runs `body`, returning what it wrote to file descriptors 1 and 2 (children included).
struct Captured {
    int status;
    std::string out;
    std::string err;
};
template <typename Body> Captured capture(Body&& body) {
    CaptureStdout();
    CaptureStderr();
    // body must return int; both streams are captured before it runs and read after, so output of
    // children it starts lands here too.
    int status = body();
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    return {status, std::move(out), std::move(err)};
}

// ---------------------------------------------------------------------------------------
// Candidate directories

struct CandidateCase {
    const char* name;
    // Field order, as the table uses it: environment directory, executable path, argv0, current
    // directory.
    AdapterSearchContext context;
    std::string installed;
    std::vector<std::string> expected;
};

// Gives gtest the case name to print for a parameter instead of a byte dump.
void PrintTo(const CandidateCase& c, std::ostream* os) {
    *os << c.name;
}

class CandidateDirectories : public testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateDirectories, AreAbsoluteOrderedAndUnique) {
    const auto& c = GetParam();
    MediaRemoteAdapter adapter(c.context, AdapterPaths{"/usr/bin/perl", c.installed});
    // The expected order is: environment directory, installed copy, MediaRemoteAdapter beside the
    // executable, then beside argv0 resolved against the current directory, with duplicates
    // dropped after normalising.
    EXPECT_EQ(adapter.candidateDirectories(), c.expected);
}

// E.g. in AllFourInOrder argv0 "bin/orv-helper" in "/home/u" gives
// "/home/u/bin/MediaRemoteAdapter"; in ParentRelativeArgv0 "/usr/local/bin" plus "../libexec"
// gives "/usr/local/libexec"; an empty argv0 or environment value adds nothing, and an argv0 equal
// to the executable adds one entry. The last lambda turns each name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidateDirectories,
    testing::Values(
        CandidateCase{"AllFourInOrder",
                      {"/srv/adapter", "/opt/orv/bin/orv-helper", "bin/orv-helper", "/home/u"},
                      "/usr/local/libexec/orvane-server/MediaRemoteAdapter",
                      {"/srv/adapter", "/usr/local/libexec/orvane-server/MediaRemoteAdapter",
                       "/opt/orv/bin/MediaRemoteAdapter", "/home/u/bin/MediaRemoteAdapter"}},
        CandidateCase{"NoEnvironmentStartsAtInstalledCopy",
                      {std::nullopt, "/opt/orv/orv-helper", "/opt/orv/orv-helper", "/"},
                      "/inst/MediaRemoteAdapter",
                      {"/inst/MediaRemoteAdapter", "/opt/orv/MediaRemoteAdapter"}},
        CandidateCase{"EmptyEnvironmentValueIsNoCandidate",
                      {std::string(), "/opt/orv/orv-helper", "", "/"},
                      "/inst/MediaRemoteAdapter",
                      {"/inst/MediaRemoteAdapter", "/opt/orv/MediaRemoteAdapter"}},
        CandidateCase{"StartedFromInstallDirectoryTestsItOnce",
                      {std::nullopt, "/usr/local/libexec/orvane-server/orv-helper",
                       "/usr/local/libexec/orvane-server/orv-helper", "/root"},
                      "/usr/local/libexec/orvane-server/MediaRemoteAdapter",
                      {"/usr/local/libexec/orvane-server/MediaRemoteAdapter"}},
        CandidateCase{"TrailingSlashAndDotsAreTheSameDirectory",
                      {"/inst/MediaRemoteAdapter/", "/inst/./sub/../orv-helper", "", "/"},
                      "/inst/MediaRemoteAdapter",
                      {"/inst/MediaRemoteAdapter"}},
        CandidateCase{"RelativeEnvironmentValueResolvedAgainstCwd",
                      {"adapter", "/opt/orv-helper", "", "/work"},
                      "/inst/MediaRemoteAdapter",
                      {"/work/adapter", "/inst/MediaRemoteAdapter", "/opt/MediaRemoteAdapter"}},
        CandidateCase{
            "BareArgv0MeansCurrentDirectory",
            {std::nullopt, "/opt/orv-helper", "orv-helper", "/home/u"},
            "/inst/MediaRemoteAdapter",
            {"/inst/MediaRemoteAdapter", "/opt/MediaRemoteAdapter", "/home/u/MediaRemoteAdapter"}},
        CandidateCase{"ParentRelativeArgv0",
                      {std::nullopt, "/opt/orv-helper", "../libexec/orv-helper", "/usr/local/bin"},
                      "/inst/MediaRemoteAdapter",
                      {"/inst/MediaRemoteAdapter", "/opt/MediaRemoteAdapter",
                       "/usr/local/libexec/MediaRemoteAdapter"}},
        CandidateCase{"ExecutableAtRoot",
                      {std::nullopt, "/orv-helper", "", "/"},
                      "/inst/MediaRemoteAdapter",
                      {"/inst/MediaRemoteAdapter", "/MediaRemoteAdapter"}}),
    [](const testing::TestParamInfo<CandidateCase>& info) { return info.param.name; });

TEST(AdapterSearchContext, ReadsTheProcess) {
    ::setenv("ORV_MEDIA_REMOTE_ADAPTER_DIR", "/somewhere/adapter", 1);
    auto context = AdapterSearchContext::fromProcess("relative/orv-helper");
    EXPECT_EQ(context.environmentDirectory, std::optional<std::string>("/somewhere/adapter"));
    EXPECT_EQ(context.argv0, "relative/orv-helper");
    // The executable is this test program, as the kernel knows it.
    EXPECT_EQ(context.executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(context.currentDirectory, std::filesystem::current_path().string());

    ::setenv("ORV_MEDIA_REMOTE_ADAPTER_DIR", "", 1);
    // An empty value counts as unset, and a null argv0 becomes an empty string.
    EXPECT_EQ(AdapterSearchContext::fromProcess(nullptr).environmentDirectory, std::nullopt);
    EXPECT_EQ(AdapterSearchContext::fromProcess(nullptr).argv0, "");
    ::unsetenv("ORV_MEDIA_REMOTE_ADAPTER_DIR");
    EXPECT_EQ(AdapterSearchContext::fromProcess(nullptr).environmentDirectory, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Choosing a directory and running perl (a fake perl that records its arguments)

class AdapterFixture : public testing::Test {
protected:
    // A fake perl: logs its arguments on one line, prints a word on stdout (which must end
    // up on stderr), and exits with the status configured for "send" or "test".
    void writeFakePerl(int sendStatus, int testStatus) {
        // The adapter passes script, framework and client before the command word, so $4 is "send"
        // or "test"; any other fourth argument exits 99.
        writeFile(perl_,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$*\" >> '" +
                      log_ +
                      "'\n"
                      "echo fake-perl-output\n"
                      "case \"$4\" in send) exit " +
                      std::to_string(sendStatus) +
                      ";; "
                      "test) exit " +
                      std::to_string(testStatus) +
                      ";; esac\n"
                      "exit 99\n",
                  0755);
    }

    // An adapter directory; each item can be left out or made unusable.
    std::string makeBundle(const std::string& name, bool scriptExecutable = true,
                           bool framework = true, bool clientExecutable = true) {
        // Each flag breaks one item: a non-executable script, no framework directory, or a
        // non-executable test client.
        std::string dir = tmp_ / name;
        writeFile(dir + "/mediaremote-adapter.pl", "#!/usr/bin/perl\n",
                  scriptExecutable ? 0755 : 0644);
        if (framework)
            std::filesystem::create_directories(dir + "/MediaRemoteAdapter.framework");
        writeFile(dir + "/MediaRemoteAdapterTestClient", "#!/bin/sh\n",
                  clientExecutable ? 0755 : 0644);
        return dir;
    }

    MediaRemoteAdapter adapter(std::optional<std::string> environmentDirectory) {
        // Executable under tmp/bin, argv0 under tmp/argv and cwd "/", so the candidates are the
        // environment directory, tmp/installed, tmp/bin/MediaRemoteAdapter and
        // tmp/argv/MediaRemoteAdapter, in that order.
        AdapterSearchContext context{std::move(environmentDirectory), tmp_ / "bin/orv-helper",
                                     tmp_ / "argv/orv-helper", "/"};
        return MediaRemoteAdapter(context, AdapterPaths{perl_, tmp_ / "installed"});
    }

    // One line per perl run, with its arguments joined by spaces.
    std::vector<std::string> perlCalls() { return readLines(log_); }

    // The exact log line a run against dir is expected to produce.
    static std::string callFor(const std::string& dir, const std::string& command) {
        return dir + "/mediaremote-adapter.pl " + dir + "/MediaRemoteAdapter.framework " + dir +
               "/MediaRemoteAdapterTestClient " + command;
    }

    // Declared before perl_ and log_, whose initializers use it; members are initialised in
    // declaration order.
    TemporaryDirectory tmp_{"orv-media-search"};
    std::string perl_ = tmp_ / "perl";
    std::string log_ = tmp_ / "perl.log";
};

TEST_F(AdapterFixture, EnvironmentDirectoryWinsOverInstalledCopy) {
    writeFakePerl(0, 0);
    std::string env = makeBundle("env");
    makeBundle("installed");

    // Both bundles are usable, so the first candidate wins; playPause is sent as "send 2".
    auto run = capture([&] { return adapter(env).send(MediaRemoteCommand::playPause); });

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(perlCalls(), std::vector<std::string>{callFor(env, "send 2")});
    // The child's standard output is moved to standard error: ours stays empty.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("fake-perl-output"), std::string::npos);
}

// Each case breaks one item of the environment bundle; the installed copy, next in order, must get
// the command, "send 4" for next.
TEST_F(AdapterFixture, UnusableDirectoriesAreSkippedInOrder) {
    writeFakePerl(0, 0);
    std::string installed = tmp_ / "installed";
    struct Case {
        const char* what;
        bool script, framework, client;
    };
    for (auto c : {Case{"client not executable", true, true, false},
                   Case{"script not executable", false, true, true},
                   Case{"framework missing", true, false, true}}) {
        SCOPED_TRACE(c.what);
        // The environment bundle and log are removed between cases so files or lines from an
        // earlier case cannot leak in.
        std::filesystem::remove_all(tmp_ / "env");
        std::filesystem::remove(log_);
        std::string env = makeBundle("env", c.script, c.framework, c.client);
        makeBundle("installed");

        auto run = capture([&] { return adapter(env).send(MediaRemoteCommand::next); });

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(perlCalls(), std::vector<std::string>{callFor(installed, "send 4")});
    }
}

TEST_F(AdapterFixture, FallsBackToExecutableThenArgv0Directory) {
    writeFakePerl(0, 0);
    std::string besideExecutable = makeBundle("bin/MediaRemoteAdapter");
    std::string besideArgv0 = makeBundle("argv/MediaRemoteAdapter");

    // No environment directory and no installed bundle, so the copy beside the executable is used;
    // once it is removed the copy beside argv0 takes stop as "send 3".
    capture([&] { return adapter(std::nullopt).send(MediaRemoteCommand::previous); });
    std::filesystem::remove_all(besideExecutable);
    capture([&] { return adapter(std::nullopt).send(MediaRemoteCommand::stop); });

    EXPECT_EQ(perlCalls(), (std::vector<std::string>{callFor(besideExecutable, "send 5"),
                                                     callFor(besideArgv0, "send 3")}));
}

TEST_F(AdapterFixture, NothingUsableMeansBundleNotFound) {
    writeFakePerl(0, 0);
    makeBundle("env", true, true, false);

    // The only bundle is broken and no other candidate exists, so perl never runs and the status
    // is 1.
    auto run = capture([&] { return adapter(tmp_ / "env").send(MediaRemoteCommand::playPause); });

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "MediaRemote adapter bundle not found\n");
    EXPECT_TRUE(perlCalls().empty());
}

TEST_F(AdapterFixture, PerlThatIsNotExecutableMeansBundleNotFound) {
    writeFakePerl(0, 0);
    ::chmod(perl_.c_str(), 0644);
    std::string env = makeBundle("env");

    auto run = capture([&] { return adapter(env).send(MediaRemoteCommand::playPause); });

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "MediaRemote adapter bundle not found\n");
}

TEST_F(AdapterFixture, FailedSendRunsTheSelfTestAndFails) {
    // A send that exits 1 triggers one "test" run; the result is 1 whether the self-test passes or
    // fails, and perl's stdout still goes to stderr.
    for (int testStatus : {0, 1}) {
        SCOPED_TRACE(testStatus);
        std::filesystem::remove(log_);
        writeFakePerl(1, testStatus);
        std::string env = makeBundle("env");

        auto run = capture([&] { return adapter(env).send(MediaRemoteCommand::pause); });

        EXPECT_EQ(run.status, 1); // also when the self-test succeeds
        EXPECT_EQ(perlCalls(),
                  (std::vector<std::string>{callFor(env, "send 1"), callFor(env, "test")}));
        EXPECT_TRUE(run.err.ends_with("MediaRemote adapter send failed\n")) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(AdapterFixture, PerlThatCannotStartCountsAsFailedRun) {
    // Executable bit set but not a program the kernel can run.
    writeFile(perl_, std::string("\x01\x02garbage", 9), 0755);
    std::string env = makeBundle("env");

    auto run = capture([&] { return adapter(env).send(MediaRemoteCommand::playPause); });

    EXPECT_EQ(run.status, 1);
    const std::string cannotRun =
        "Failed to run perl adapter: " + std::string(std::strerror(ENOEXEC)) + "\n";
    // The start error appears twice, once for the send and once for the self-test, then the send
    // failure.
    EXPECT_EQ(run.err, cannotRun + cannotRun + "MediaRemote adapter send failed\n");
}

// ---------------------------------------------------------------------------------------
// Volume keys on Linux, with fake mixers that record their arguments

class FakeMixers : public testing::Test {
protected:
    // A fake mixer logs "name args" and exits with `status`; a fake pactl answers
    // get-sink-volume with `pactlVolume` percent on both channels.
    void install(const std::string& name, int status = 0, int pactlVolume = 40) {
        // Every fake logs "name args"; "$*" joins the arguments with spaces.
        std::string script = "#!/bin/sh\nprintf '%s %s\\n' " + name + " \"$*\" >> '" + log_ + "'\n";
        script += "echo mixer-says-hello\n";
        if (name == "pactl") {
            std::string p = std::to_string(pactlVolume);
            // Imitates pactl's get-sink-volume output with the percent set to p on both channels;
            // the raw and dB values do not change with p.
            script += "if [ \"$1\" = get-sink-volume ]; then\n"
                      "  echo 'Volume: front-left: 26214 /  " +
                      p + "% / -23.88 dB,   front-right: 26214 /  " + p +
                      "% / -23.88 dB'\n"
                      "  echo '        balance 0.00'\n  exit 0\nfi\n";
        }
        // Reached by every command except pactl's get-sink-volume, which has already exited 0.
        script += "exit " + std::to_string(status) + "\n";
        writeFile(tmp_ / name, script, 0755);
    }
    LinuxVolumeControl control() {
        // The order of the paths is the order of preference: wpctl, then pactl, then amixer.
        return LinuxVolumeControl(MixerPaths{tmp_ / "wpctl", tmp_ / "pactl", tmp_ / "amixer"});
    }
    std::vector<std::string> calls() { return readLines(log_); }

    TemporaryDirectory tmp_{"orv-media-mixer"};
    std::string log_ = tmp_ / "mixer.log";
};

struct MixerCase {
    std::string mixer;
    VolumeAction action;
    std::vector<std::string> expectedCalls;
};

TEST_F(FakeMixers, FirstInstalledMixerGetsTheCommand) {
    // wpctl raises with a limit of 1.0; pactl first reads the volume (40 percent here) before
    // raising, and is not asked when lowering or muting.
    const std::vector<MixerCase> cases = {
        {"wpctl", VolumeAction::up, {"wpctl set-volume -l 1.0 @DEFAULT_AUDIO_SINK@ 6%+"}},
        {"wpctl", VolumeAction::down, {"wpctl set-volume @DEFAULT_AUDIO_SINK@ 6%-"}},
        {"wpctl", VolumeAction::toggleMute, {"wpctl set-mute @DEFAULT_AUDIO_SINK@ toggle"}},
        {"pactl",
         VolumeAction::up,
         {"pactl get-sink-volume @DEFAULT_SINK@", "pactl set-sink-volume @DEFAULT_SINK@ +6%"}},
        {"pactl", VolumeAction::down, {"pactl set-sink-volume @DEFAULT_SINK@ -6%"}},
        {"pactl", VolumeAction::toggleMute, {"pactl set-sink-mute @DEFAULT_SINK@ toggle"}},
        {"amixer", VolumeAction::up, {"amixer -q sset Master 6%+"}},
        {"amixer", VolumeAction::down, {"amixer -q sset Master 6%-"}},
        {"amixer", VolumeAction::toggleMute, {"amixer -q sset Master toggle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mixer + " " + c.expectedCalls.back());
        std::filesystem::remove(log_);
        // Removing every fake and then installing the chosen one and those after it proves
        // priority: for "pactl" wpctl is absent, and amixer, though present, must not be called.
        for (const char* name : {"wpctl", "pactl", "amixer"})
            std::filesystem::remove(tmp_ / name);
        // The chosen mixer and every one after it in the order are installed.
        bool reached = false;
        for (const char* name : {"wpctl", "pactl", "amixer"}) {
            reached = reached || c.mixer == name;
            if (reached)
                install(name);
        }

        auto run = capture([&] { return control().run(c.action); });

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(calls(), c.expectedCalls);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("mixer-says-hello"), std::string::npos);
    }
}

TEST_F(FakeMixers, PactlRaisesAtMostToFullVolume) {
    struct Case {
        int current;
        std::vector<std::string> sets;
    };
    // At 94 percent the step is the full 6, at 98 only 2, so the result is at most 100; at 100 or
    // above no set command is sent and the status is still 0.
    for (const auto& c :
         {Case{94, {"pactl set-sink-volume @DEFAULT_SINK@ +6%"}},
          Case{98, {"pactl set-sink-volume @DEFAULT_SINK@ +2%"}}, Case{100, {}}, Case{120, {}}}) {
        SCOPED_TRACE(c.current);
        std::filesystem::remove(log_);
        install("pactl", 0, c.current);

        auto run = capture([&] { return control().run(VolumeAction::up); });

        EXPECT_EQ(run.status, 0);
        std::vector<std::string> expected{"pactl get-sink-volume @DEFAULT_SINK@"};
        expected.insert(expected.end(), c.sets.begin(), c.sets.end());
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(FakeMixers, MixerExitStatusIsPassedThrough) {
    for (const char* name : {"wpctl", "pactl", "amixer"}) {
        for (int status : {1, 3}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(status));
            // Each mixer is installed alone, and its exit status, 1 or 3, must come back
            // unchanged.
            for (const char* other : {"wpctl", "pactl", "amixer"})
                std::filesystem::remove(tmp_ / other);
            install(name, status);
            auto run = capture([&] { return control().run(VolumeAction::toggleMute); });
            EXPECT_EQ(run.status, status);
        }
    }
}

TEST_F(FakeMixers, NoMixerAtAll) {
    // A fresh temporary directory holds no fakes, so none of the three paths exists.
    auto run = capture([&] { return control().run(VolumeAction::up); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "No volume mixer found (wpctl, pactl or amixer)\n");
}

TEST_F(FakeMixers, MixerThatCannotStart) {
    // The first mixer exists and has the execute bit but cannot start; the status is 1 and the
    // message names its full path.
    writeFile(tmp_ / "wpctl", std::string("\x01\x02garbage", 9), 0755);
    auto run = capture([&] { return control().run(VolumeAction::down); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Failed to run " + tmp_.file("wpctl") + ": " + std::strerror(ENOEXEC) + "\n");
}

TEST(LinuxMediaKeys, UnsupportedKey) {
    // Default-built adapter and control; the unknown key is named in the error.
    LinuxMediaKeys keys(MediaRemoteAdapter(AdapterSearchContext{}), LinuxVolumeControl{});
    auto run = capture([&] { return keys.run("louder"); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Unsupported media key: louder\n");
}

// ---------------------------------------------------------------------------------------
// The macOS form, with a fake osascript

class MacForm : public AdapterFixture {
protected:
    void writeFakeOsascript(int status) {
        // One argument per line, so the script text is compared exactly.
        writeFile(osascript_,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + osaLog_ +
                      "'\necho osascript-output\nexit " + std::to_string(status) + "\n",
                  0755);
    }
    // The adapter has no environment directory, so the playback keys use the bundle in
    // tmp/installed.
    MacMediaKeys keys() { return MacMediaKeys(adapter(std::nullopt), osascript_); }

    std::string osascript_ = tmp_ / "osascript";
    std::string osaLog_ = tmp_ / "osascript.log";
};

TEST_F(MacForm, VolumeKeysRunTheirScript) {
    // The volume scripts move by 6 in osascript's volume units; mute flips the current muted flag.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"volume-up", "set volume output volume ((output volume of (get volume settings)) + 6)"},
        {"volume-down", "set volume output volume ((output volume of (get volume settings)) - 6)"},
        {"mute", "set volume output muted not (output muted of (get volume settings))"},
    };
    writeFakeOsascript(0);
    for (const auto& [key, script] : cases) {
        SCOPED_TRACE(key);
        std::filesystem::remove(osaLog_);
        auto run = capture([&] { return keys().run(key); });
        EXPECT_EQ(run.status, 0);
        // "-e" and the whole script arrive as two separate arguments.
        EXPECT_EQ(readLines(osaLog_), (std::vector<std::string>{"-e", script}));
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(MacForm, OsascriptStatusIsPassedThrough) {
    for (int status : {0, 1, 7}) {
        writeFakeOsascript(status);
        auto run = capture([&] { return keys().run("volume-up"); });
        EXPECT_EQ(run.status, status);
        // osascript's stdout is moved to stderr, and the helper adds nothing of its own on success
        // or failure.
        EXPECT_EQ(run.err, "osascript-output\n"); // nothing of the helper's own
    }
}

TEST_F(MacForm, OsascriptMissingOrUnstartable) {
    // osascript_ has not been written yet, so this run finds no osascript.
    auto missing = capture([&] { return keys().run("mute"); });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "osascript not found\n");

    writeFile(osascript_, std::string("\x01\x02garbage", 9), 0755);
    auto broken = capture([&] { return keys().run("mute"); });
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "Failed to run osascript: " + std::string(std::strerror(ENOEXEC)) + "\n");
}

TEST_F(MacForm, PlaybackKeysGoToTheAdapter) {
    writeFakePerl(0, 0);
    std::string installed = makeBundle("installed");
    // play and playPause both map to "send 2"; the other keys take their own numbers.
    const std::vector<std::pair<std::string, std::string>> cases = {{"play", "send 2"},
                                                                    {"pause", "send 1"},
                                                                    {"stop", "send 3"},
                                                                    {"next", "send 4"},
                                                                    {"previous", "send 5"}};
    for (const auto& [key, command] : cases) {
        SCOPED_TRACE(key);
        std::filesystem::remove(log_);
        auto run = capture([&] { return keys().run(key); });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(perlCalls(), std::vector<std::string>{callFor(installed, command)});
    }
    // No osascript log file exists, so no playback key called osascript.
    EXPECT_FALSE(std::filesystem::exists(osaLog_));

    // Key names are matched case-sensitively: "Play" is rejected.
    auto unsupported = capture([&] { return keys().run("Play"); });
    EXPECT_EQ(unsupported.status, 1);
    EXPECT_EQ(unsupported.err, "Unsupported media key: Play\n");
}

} // namespace
} // namespace orv::helper
