// The launchd form of the service manager, against a fake launchctl, and the installer driving
// it in a scratch directory: what a macOS build of the helper does.
#include "DaemonInstaller.hpp"
#include "HelperNamespace.hpp"
#include "Launchctl.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace orv::privileged {
namespace {

namespace fs = std::filesystem;

const std::string label = "io.orvane.orvane-server";

// A scratch directory with a fake launchctl that records its calls, answers "print" from two
// files and fails a command on demand.
class FakeLaunchctl {
public:
    FakeLaunchctl() {
        write("launchctl",
              "#!/bin/sh\n"
              "dir='" +
                  dir_.string() +
                  "'\n"
                  "echo \"$*\" >> \"$dir/calls\"\n"
                  "if [ -f \"$dir/fail-$1\" ]; then cat \"$dir/fail-$1\" >&2; exit 1; fi\n"
                  "if [ \"$1\" = print ]; then cat \"$dir/print-output\"; "
                  "exit \"$(cat \"$dir/print-status\")\"; fi\n");
        fs::permissions(program(), fs::perms(0755));
        answerPrint(113, "Could not find service\n");
    }

    fs::path program() const { return dir_ / "launchctl"; }
    const fs::path& dir() const { return dir_; }
    void answerPrint(int status, const std::string& output) {
        write("print-status", std::to_string(status));
        write("print-output", output);
    }
    void fail(const std::string& command, const std::string& errorText) {
        write("fail-" + command, errorText);
    }
    std::vector<std::string> calls() const {
        std::ifstream in(dir_ / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << content;
    }

private:
    test::TemporaryDirectory scratch_{"orv-launchctl"};
    const fs::path& dir_ = scratch_.path();
};

TEST(Launchctl, ReadsTheJobStateFromPrint) {
    struct Case {
        int status;
        std::string output;
        DaemonState state;
    };
    const std::vector<Case> cases{
        {0, "system/io.orvane.orvane-server = {\n\tstate = running\n\tpid = 42\n}\n",
         DaemonState::running},
        {0, "system/io.orvane.orvane-server = {\n\tstate = not running\n}\n", DaemonState::loaded},
        {0, "", DaemonState::loaded},
        {113, "Could not find service\n", DaemonState::notLoaded},
        {0, "state = running \xff\n", DaemonState::notLoaded},
    };
    FakeLaunchctl fake;
    const Launchctl launchctl(fake.program().string(), label);
    for (const auto& c : cases) {
        fake.answerPrint(c.status, c.output);
        EXPECT_EQ(launchctl.daemonState(), c.state) << c.output;
    }
    EXPECT_EQ(fake.calls().front(), "print system/" + label);
    EXPECT_EQ(Launchctl("/nonexistent/launchctl", label).daemonState(), DaemonState::notLoaded);
}

TEST(Launchctl, AFailingCommandGivesItsTrimmedErrorText) {
    struct Case {
        std::string errorText;
        std::string description;
    };
    const std::vector<Case> cases{
        {"boom\n", "boom"},
        {"", ""},
        {"\n  Boot-out failed: 5: Input/output error \n", "Boot-out failed: 5: Input/output error"},
        {"\xff\xfe\n", "launchctl failed"},
    };
    for (const auto& c : cases) {
        FakeLaunchctl fake;
        fake.fail("bootout", c.errorText);
        const auto result = Launchctl(fake.program().string(), label).unload();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), makeHelperError(HelperErrorCode::launchctlFailed, c.description));
    }
    // A program that cannot be started gives the system's error for it.
    const auto missing = Launchctl("/nonexistent/launchctl", label).unload();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().domain, "posix");
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(DaemonInstallerWithLaunchd, BootsTheOldJobOutAndBootstrapsTheInstalledPlist) {
    // The installer takes bundles only from where root alone can write.
    if (auto reason = orv::test::enterPrivateMountNamespaceWithTrustedMnt()) {
        GTEST_SKIP() << *reason;
    }
    FakeLaunchctl fake;
    const fs::path root = fake.dir() / "root";
    // A bundle with the job description as a plist.
    const fs::path bundle = "/mnt/Orvane Server.app";
    const fs::path payload = bundle / "Contents/Resources/ServerBinaries";
    fs::create_directories(payload);
    fs::copy(orv::test::builtBundle() / "Contents/Resources/ServerBinaries", payload,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(payload / "io.orvane.orvane-server.service");
    std::ofstream(payload / (label + ".plist")) << "<plist/>";
    orv::test::giveToRoot(bundle);

    InstallLocations locations = InstallLocations::of(macOSLayout);
    for (fs::path* directory : {&locations.installDirectory, &locations.jobDescriptionDirectory,
                                &locations.logsDirectory, &locations.appSupportDirectory}) {
        *directory = root / directory->relative_path();
    }
    fs::create_directories(locations.jobDescriptionDirectory);
    DaemonInstaller installer(locations,
                              std::make_unique<Launchctl>(fake.program().string(), label));

    fake.answerPrint(0, "\tstate = running\n");
    ASSERT_TRUE(installer.performInstall(bundle.string()));
    const fs::path plist = locations.jobDescriptionDirectory / (label + ".plist");
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"print system/" + label, "bootout system/" + label,
                                        "bootstrap system " + plist.string()}));
    EXPECT_TRUE(fs::is_regular_file(locations.installDirectory / "orv-daemon"));
    EXPECT_TRUE(fs::is_directory(locations.logsDirectory));
    EXPECT_TRUE(fs::is_directory(locations.appSupportDirectory));
    EXPECT_TRUE(fs::is_regular_file(plist));

    // Uninstalling when launchd does not know the job: nothing to boot out, files go.
    fake.answerPrint(113, "");
    fs::remove(fake.dir() / "calls");
    ASSERT_TRUE(installer.performUninstall());
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"print system/" + label});
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_FALSE(fs::exists(locations.installDirectory));
}

} // namespace
} // namespace orv::privileged
