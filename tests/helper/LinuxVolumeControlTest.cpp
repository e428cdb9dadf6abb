// Volume keys against a real mixer: a private PipeWire + WirePlumber (+ pipewire-pulse)
// with a null sink as the default output, on a private runtime directory and session bus.
// The mixer is started once for the whole suite.

#include "LinuxVolumeControl.hpp"
#include "MediaTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

namespace orv::test::media {
namespace {

// Node name given to the null sink when it is created; nodeId(), the default-sink check and the
// inspect output search all look for this exact text, so they must stay in step.
constexpr const char* kSinkName = "orv-test-null-sink";

// Parsed form of wpctl get-volume; volume stays at -1 when the command fails or prints no "Volume:
// " label, so a VolumeNear check then fails instead of matching a stale reading.
struct SinkState {
    double volume = -1;
    bool muted = false;
};

// Owns the private mixer: the temporary directory, the session bus, the daemon processes and the
// environment every tool is run with. start() must succeed before run(), state(), setVolume() or
// setMuted() mean anything, since env_ is empty until then; stop() releases everything in reverse
// order.
class PipeWireMixer {
public:
    // A reason to skip: a package the mixer needs is missing.
    static std::string missingTool() {
        // Only these fixed absolute paths are checked, not PATH, and the first one missing in this
        // order is the one reported; pipewire-pulse and pactl are optional and are checked later
        // in start().
        for (const char* tool : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/wpctl",
                                 "/usr/bin/pw-cli", "/usr/bin/dbus-daemon"}) {
            if (!isExecutable(tool))
                return std::string(tool) + " is not installed";
        }
        return {};
    }

    // Empty on success, else why the mixer could not be set up.
    std::string start() {
        // Everything below lives in this directory: the runtime directory, the fake home and each
        // daemon's log, so resetting it last in stop() removes all of it.
        tmp_ = std::make_unique<TemporaryDirectory>("orv-media-pipewire");
        runtime_ = *tmp_ / "xdg";
        fs::create_directories(runtime_);
        // Mode 0700, as an XDG runtime directory is expected to have; the bus and pipewire put
        // their sockets here.
        fs::permissions(runtime_, fs::perms::owner_all);
        // The bus must be up before env_ is built, because env_ carries its address to every
        // daemon and tool.
        bus_ = std::make_unique<PrivateSessionBus>(runtime_);
        if (auto why = bus_->start(); !why.empty())
            return why;

        // Everything the daemons could store (default nodes, state) stays in the temp dir.
        env_ = {{"XDG_RUNTIME_DIR", runtime_},
                {"PIPEWIRE_RUNTIME_DIR", runtime_},
                {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                {"HOME", *tmp_ / "home"},
                {"XDG_CONFIG_HOME", *tmp_ / "home/.config"},
                {"XDG_STATE_HOME", *tmp_ / "home/.local/state"},
                {"XDG_DATA_HOME", *tmp_ / "home/.local/share"},
                {"PULSE_SERVER", std::nullopt},
                {"PIPEWIRE_REMOTE", std::nullopt}};
        // The nullopt entries remove PULSE_SERVER and PIPEWIRE_REMOTE from the children's
        // environment, so clients find the daemons through the private runtime directory and not
        // through a server named by the outer environment. Only home itself is created here, not
        // its XDG subdirectories.
        fs::create_directories(*tmp_ / "home");

        // pipewire starts first and its socket is awaited before wireplumber and pipewire-pulse
        // start, since both connect to it.
        if (auto why = startDaemon("/usr/bin/pipewire"); !why.empty())
            return why;
        // The pipewire-0 socket file showing up in the runtime directory is taken as pipewire
        // listening; startDaemon() sends its output to pipewire.log, which is quoted on timeout.
        if (!waitUntil([&] { return fs::exists(runtime_ + "/pipewire-0"); }, 10s)) {
            return "pipewire did not open its socket: " + readFile(*tmp_ / "pipewire.log");
        }
        if (auto why = startDaemon("/usr/bin/wireplumber"); !why.empty())
            return why;
        // pipewire-pulse is started only when both it and pactl exist; hasPulse_ then lets the
        // RealMixerPactl tests run instead of skipping.
        if (isExecutable("/usr/bin/pipewire-pulse") && isExecutable("/usr/bin/pactl")) {
            if (auto why = startDaemon("/usr/bin/pipewire-pulse"); !why.empty())
                return why;
            hasPulse_ = true;
        }

        // object.linger=true keeps the node after pw-cli exits; audio.position gives it two
        // channels.
        auto created =
            run("/usr/bin/pw-cli",
                {"create-node", "adapter",
                 std::string("{ factory.name=support.null-audio-sink node.name=") + kSinkName +
                     " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"});
        if (created.status != 0)
            return "pw-cli create-node failed: " + created.err;

        std::string id;
        // The result of waitUntil is ignored here; the emptiness of id decides success instead.
        waitUntil(
            [&] {
                id = nodeId();
                return !id.empty();
            },
            10s);
        if (id.empty())
            return "the null sink did not appear";
        // WirePlumber refuses set-default until its default-nodes module is up: retry.
        RunResult setDefault;
        // Each attempt re-runs set-default and then confirms through inspect that the default sink
        // is really ours; setDefault lives outside the lambda so the last attempt's error text can
        // be reported.
        bool isDefault = waitUntil(
            [&] {
                setDefault = run("/usr/bin/wpctl", {"set-default", id});
                if (setDefault.status != 0)
                    return false;
                auto inspect = run("/usr/bin/wpctl", {"inspect", "@DEFAULT_AUDIO_SINK@"});
                return inspect.status == 0 && inspect.out.find(kSinkName) != std::string::npos;
            },
            10s);
        if (!isDefault) {
            return "the null sink did not become the default output: " + setDefault.err;
        }
        if (hasPulse_) {
            // A zero exit from pactl on @DEFAULT_SINK@ is taken as pipewire-pulse being ready to
            // answer the pactl tests.
            bool pulseReady = waitUntil(
                [&] {
                    auto info = run("/usr/bin/pactl", {"get-sink-volume", "@DEFAULT_SINK@"});
                    return info.status == 0;
                },
                10s);
            if (!pulseReady)
                return "pipewire-pulse did not answer: " + readFile(*tmp_ / "pipewire-pulse.log");
        }
        return {};
    }

    // Popping one by one destroys the ChildGuards from last started to first. This also runs after
    // a failed or never-run start(); reset() on an empty unique_ptr does nothing.
    void stop() {
        // Reverse order of start: clients of the bus first, the bus last.
        while (!daemons_.empty())
            daemons_.pop_back();
        bus_.reset();
        tmp_.reset();
    }

    // Every tool gets env_, so the tools only ever see the private daemons once start() has filled
    // it.
    RunResult run(const std::string& program, const std::vector<std::string>& args) const {
        return runProgram(program, args, env_);
    }

    // std::to_string prints six decimals, e.g. 0.40 becomes "0.400000". ASSERT_EQ in this void
    // helper returns only from the helper, so the calling test keeps running after a failure.
    void setVolume(double volume) {
        auto r =
            run("/usr/bin/wpctl", {"set-volume", "@DEFAULT_AUDIO_SINK@", std::to_string(volume)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void setMuted(bool muted) {
        auto r = run("/usr/bin/wpctl", {"set-mute", "@DEFAULT_AUDIO_SINK@", muted ? "1" : "0"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    SinkState state() const {
        // "Volume: 0.46" or "Volume: 0.46 [MUTED]"
        auto r = run("/usr/bin/wpctl", {"get-volume", "@DEFAULT_AUDIO_SINK@"});
        SinkState s;
        const std::string label = "Volume: ";
        auto at = r.out.find(label);
        if (r.status == 0 && at != std::string::npos) {
            // strtod reads from just past the label, e.g. "Volume: 0.46 [MUTED]" gives 0.46 and
            // the marker search then sets muted.
            s.volume = std::strtod(r.out.c_str() + at + label.size(), nullptr);
            s.muted = r.out.find("[MUTED]") != std::string::npos;
        }
        return s;
    }

    const EnvOverrides& environment() const { return env_; }
    bool hasPulse() const { return hasPulse_; }

private:
    std::string startDaemon(const std::string& program) {
        SpawnOptions options;
        options.env = env_;
        // The log is named after the executable, e.g. /usr/bin/wireplumber logs to wireplumber.log
        // in the temporary directory; stdout and stderr share that file.
        options.stdoutFile = *tmp_ / (fs::path(program).filename().string() + ".log");
        options.stderrFile = options.stdoutFile;
        pid_t pid = spawnProcess(program, {}, options);
        if (pid < 0)
            return "cannot start " + program + ": " + std::strerror(errno);
        // The pid is kept in a ChildGuard, and daemons_ order is start order so stop() can undo it
        // backwards.
        daemons_.emplace_back(pid);
        return {};
    }

    std::string nodeId() const {
        auto r = run("/usr/bin/pw-cli", {"ls", "Node"});
        // "\tid 34, type PipeWire:Interface:Node/3" ... "node.name = \"orv-test-null-sink\""
        std::string id;
        std::istringstream in(r.out);
        // The last "id N," line seen is remembered, and returned when the sink's node.name line
        // appears, so the id is the one of the block that holds that name; with no match the
        // result is empty.
        for (std::string line; std::getline(in, line);) {
            auto start = line.find_first_not_of(" \t");
            if (start != std::string::npos && line.compare(start, 3, "id ") == 0) {
                // For "\tid 34, type ..." start is 1 and the comma is at 6, so the length is 6 - 1
                // - 3 = 2 and id becomes "34".
                id = line.substr(start + 3, line.find(',', start) - start - 3);
            }
            if (line.find(std::string("node.name = \"") + kSinkName + "\"") != std::string::npos)
                return id;
        }
        return {};
    }

    std::unique_ptr<TemporaryDirectory> tmp_;
    std::string runtime_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::vector<ChildGuard> daemons_;
    EnvOverrides env_;
    bool hasPulse_ = false;
};

// Suite fixture: one mixer is started for all tests through static members; the per-test SetUp
// only decides between skip, failure and run.
class RealMixer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The mixer is created even when tools are missing, so TearDownTestSuite can stop and
        // delete it without checking.
        mixer_ = new PipeWireMixer;
        skipReason_ = PipeWireMixer::missingTool();
        if (!skipReason_.empty()) {
            std::printf("Skipping the real mixer tests: %s\n", skipReason_.c_str());
            return;
        }
        setUpError_ = mixer_->start();
        // A failed start is cleaned up at once; the error is kept and reported by SetUp as a
        // failure of every test.
        if (!setUpError_.empty())
            mixer_->stop();
    }
    static void TearDownTestSuite() {
        mixer_->stop();
        delete mixer_;
        mixer_ = nullptr;
    }
    void SetUp() override {
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
        ASSERT_EQ(setUpError_, "") << "the PipeWire null sink could not be set up";
    }

    // orv-helper mediakey KEY in the mixer's session.
    static RunResult mediakey(const std::string& key) {
        // The helper runs as a child with the mixer's environment, so it reaches the private
        // daemons and not the desktop's.
        return runProgram(helperPath(), {"mediakey", key}, mixer_->environment());
    }

    static PipeWireMixer* mixer_;
    static std::string skipReason_;
    static std::string setUpError_;
};

PipeWireMixer* RealMixer::mixer_ = nullptr;
std::string RealMixer::skipReason_;
std::string RealMixer::setUpError_;

MATCHER_P(VolumeNear, expected, "") {
    // Strictly less than 0.005: a reading of 0.458 matches 0.46, 0.455 does not, and the unread -1
    // never does.
    return std::fabs(arg.volume - expected) < 0.005;
}

TEST_F(RealMixer, VolumeStepsThroughWpctl) {
    struct Case {
        double before;
        const char* key;
        double after;
    };
    // Each key moves by 6 percent: 0.40 up gives 0.46, 0.98 up stops at 1.00, 1.00 up stays there,
    // and 0.03 down stops at 0.00.
    for (auto c : {Case{0.40, "volume-up", 0.46}, Case{0.46, "volume-down", 0.40},
                   Case{0.98, "volume-up", 1.00}, Case{1.00, "volume-up", 1.00},
                   Case{0.03, "volume-down", 0.00}}) {
        SCOPED_TRACE(std::string(c.key) + " from " + std::to_string(c.before));
        mixer_->setVolume(c.before);
        auto run = mediakey(c.key);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(mixer_->state(), VolumeNear(c.after));
    }
}

TEST_F(RealMixer, MuteTogglesThroughWpctl) {
    // The volume is set first so the check after two toggles proves mute left it untouched.
    mixer_->setVolume(0.50);
    mixer_->setMuted(false);
    EXPECT_EQ(mediakey("mute").status, 0);
    EXPECT_TRUE(mixer_->state().muted);
    EXPECT_EQ(mediakey("mute").status, 0);
    auto after = mixer_->state();
    EXPECT_FALSE(after.muted);
    EXPECT_THAT(after, VolumeNear(0.50)); // muting keeps the volume
}

// The pactl path (wpctl not installed), run in process against pipewire-pulse.
class RealMixerPactl : public RealMixer {
protected:
    void SetUp() override {
        RealMixer::SetUp();
        // GTEST_SKIP and ASSERT_EQ in the base SetUp return only from that function, so their
        // outcome is checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!mixer_->hasPulse())
            GTEST_SKIP() << "pipewire-pulse or pactl is not installed";
        // The control runs inside this process, so the mixer's environment is copied into the
        // process environment for pactl to inherit.
        for (const auto& [name, value] : mixer_->environment()) {
            const char* old = std::getenv(name.c_str());
            // An unset variable is saved as nullopt so TearDown unsets it again instead of setting
            // it to an empty value.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void TearDown() override {
        // When SetUp returned early saved_ is empty and nothing is changed.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    static int press(helper::VolumeAction action) {
        // wpctl and amixer point at paths that do not exist, which leaves pactl as the only mixer
        // the control can use.
        helper::LinuxVolumeControl control(
            helper::MixerPaths{"/nonexistent/wpctl", "/usr/bin/pactl", "/nonexistent/amixer"});
        // The control must print nothing on this process's stdout; the capture fails the test
        // otherwise.
        testing::internal::CaptureStdout();
        int status = control.run(action);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        return status;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(RealMixerPactl, VolumeStepsCappedAtFull) {
    struct Case {
        double before;
        helper::VolumeAction action;
        double after;
    };
    using helper::VolumeAction;
    for (auto c : {Case{0.40, VolumeAction::up, 0.46}, Case{0.46, VolumeAction::down, 0.40},
                   Case{0.98, VolumeAction::up, 1.00}, Case{1.00, VolumeAction::up, 1.00}}) {
        SCOPED_TRACE(std::to_string(c.before));
        mixer_->setVolume(c.before);
        EXPECT_EQ(press(c.action), 0);
        EXPECT_THAT(mixer_->state(), VolumeNear(c.after));
    }
}

TEST_F(RealMixerPactl, MuteToggles) {
    mixer_->setMuted(false);
    EXPECT_EQ(press(helper::VolumeAction::toggleMute), 0);
    EXPECT_TRUE(mixer_->state().muted);
    EXPECT_EQ(press(helper::VolumeAction::toggleMute), 0);
    EXPECT_FALSE(mixer_->state().muted);
}

} // namespace
} // namespace orv::test::media
