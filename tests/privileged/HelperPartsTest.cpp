// The helper's own small parts: its copies of the product's constants, its peer check and its
// reading of systemctl's answer. (Its protocol is the settings client's: tests/shared.)
#include "HelperIdentifiers.hpp"
#include "HelperNamespace.hpp"
#include "PeerVerifier.hpp"
#include "Systemctl.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/PrivilegedHelperClient.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

namespace orv {
namespace {

namespace helper = orv::privileged;

TEST(HelperConstants, AreTheSameAsTheSharedLibrarys) {
    EXPECT_EQ(HelperProtocol::helperErrorDomain, PrivilegedHelperIdentifiers::label);
    EXPECT_EQ(helper::LaunchdIdentifiers::daemonLabel, LaunchdIdentifiers::daemonLabel);
    EXPECT_EQ(helper::LaunchdIdentifiers::daemonBinaryName, LaunchdIdentifiers::daemonBinaryName);
    EXPECT_EQ(helper::LaunchdIdentifiers::helperBinaryName, LaunchdIdentifiers::helperBinaryName);
    EXPECT_EQ(helper::AppBundleResources::serverBinariesDirectory,
              AppBundleResources::serverBinariesDirectory);
    EXPECT_EQ(helper::BuildSettings::socketPath, HelperProtocol::socketPath().string());

    struct Case {
        const helper::HelperLayout& helperLayout;
        const Layout& sharedLayout;
        std::string jobDescriptionName;
    };
    const std::vector<Case> cases{
        {helper::linuxLayout, linuxLayout,
         std::string(LaunchdIdentifiers::daemonLabel) + ".service"},
        {helper::macOSLayout, macOSLayout, std::string(LaunchdIdentifiers::daemonPlistName)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobDescriptionName);
        EXPECT_EQ(c.helperLayout.appSupportDirectory, c.sharedLayout.appSupportDirectory);
        EXPECT_EQ(c.helperLayout.logsDirectory, c.sharedLayout.logsDirectory);
        EXPECT_EQ(c.helperLayout.installDirectory, c.sharedLayout.installDirectory);
        EXPECT_EQ(c.helperLayout.jobDescriptionDirectory, c.sharedLayout.launchDaemonsDirectory);
        EXPECT_EQ(c.helperLayout.jobDescriptionName, c.jobDescriptionName);
    }
    EXPECT_EQ(&helper::activeLayout, &helper::linuxLayout);
}

TEST(HelperSystemctl, ReadsTheUnitStateFromShow) {
    using helper::DaemonState;
    struct Case {
        std::string output;
        DaemonState state;
    };
    const std::vector<Case> cases{
        {"LoadState=loaded\nActiveState=active\n", DaemonState::running},
        {"ActiveState=activating\nLoadState=loaded\n", DaemonState::running},
        {"LoadState=loaded\nActiveState=deactivating\n", DaemonState::running},
        {"LoadState=loaded\nActiveState=inactive\n", DaemonState::loaded},
        {"LoadState=loaded\nActiveState=failed\n", DaemonState::loaded},
        {"LoadState=masked\nActiveState=inactive\n", DaemonState::loaded},
        {"LoadState=not-found\nActiveState=inactive\n", DaemonState::notLoaded},
        {"LoadState=not-found\nActiveState=active\n", DaemonState::notLoaded},
        {"", DaemonState::notLoaded},
        {"LoadState=loaded\xff\nActiveState=active\n", DaemonState::notLoaded},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::Systemctl::parseShowOutput(c.output), c.state) << c.output;
    }
}

TEST(HelperPeerVerifier, AcceptsTheClientProgramOnlyWithOrWithoutThePeersPidfd) {
    if (::geteuid() != 0) {
        GTEST_SKIP()
            << "the peer must be root (or in the admin group) to get as far as its program";
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    struct Case {
        std::filesystem::path client;
        bool usePeerPidfd;
        bool accepted;
    };
    const std::vector<Case> cases{
        {self, true, true},
        {self, false, true},
        {"/bin/true", true, false},
        {"/bin/true", false, false},
        {"/nonexistent/orvane-settings", false, false},
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const helper::PeerVerifier verifier(c.client, std::nullopt, c.usePeerPidfd);
        EXPECT_EQ(verifier.accepts(pair[0], helper::PeerVerifier::bootTime()), c.accepted)
            << c.client << (c.usePeerPidfd ? " with" : " without") << " the peer's pidfd";
        ::close(pair[0]);
        ::close(pair[1]);
    }
    // A connection accepted before the peer started cannot be this peer's: its ID was reused.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const helper::PeerVerifier fallback(self, std::nullopt, false);
    EXPECT_FALSE(fallback.accepts(pair[0], std::chrono::nanoseconds(0)));
    ::close(pair[0]);
    ::close(pair[1]);
}

// The helper installs the shared library and must run without it, or any other library of
// ours or Boost's: only the C and C++ runtimes (and a sanitizer's, in such a build).
TEST(HelperBinary, NeedsNoSharedLibraryBeyondTheCAndCppRuntimes) {
    const std::vector<std::string> runtimes{
        "linux-vdso.so", "ld-linux", "libc.so",  "libm.so",    "libstdc++.so", "libgcc_s.so",
        "libpthread.so", "libdl.so", "librt.so", "libasan.so", "libubsan.so",  "libtsan.so"};
    // The dynamic loader lists what it would load, without running the program.
    const auto loaded =
        test::runProgram({test::builtHelper().string()}, "", {{"LD_TRACE_LOADED_OBJECTS", "1"}});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.errorOutput;
    std::istringstream lines(loaded.output);
    int libraries = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(start, line.find_first_of(" \t", start) - start);
        const bool runtime = std::any_of(runtimes.begin(), runtimes.end(), [&](const auto& r) {
            return name.find(r) != std::string::npos;
        });
        EXPECT_TRUE(runtime) << "the helper needs " << name;
        ++libraries;
    }
    EXPECT_GE(libraries, 2) << loaded.output;
}

} // namespace
} // namespace orv
