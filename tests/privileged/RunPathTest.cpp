// The daemon as laid out in the bundle runs from wherever the tree is copied: it finds its
// shared library in Frameworks/OrvaneShared.framework beside itself.
#include "HelperNamespace.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

TEST(RunPath, ACopiedDaemonLoadsTheLibraryBesideItself) {
    const TemporaryDirectory scratch("orv-runpath");
    const fs::path copy = scratch.path() / "somewhere else";
    fs::copy(builtBundle() / "Contents/Resources/ServerBinaries", copy,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // The dynamic loader lists where each library comes from, without running the program.
    const auto loaded =
        runProgram({(copy / "orv-daemon").string()}, "", {{"LD_TRACE_LOADED_OBJECTS", "1"}});
    EXPECT_EQ(loaded.exitCode, 0) << loaded.errorOutput;
    const std::string expected =
        "libOrvaneShared.so.2 => " +
        (copy / "Frameworks/OrvaneShared.framework/libOrvaneShared.so.2").string();
    EXPECT_NE(loaded.output.find(expected), std::string::npos) << loaded.output;

    const auto help = runProgram({(copy / "orv-daemon").string(), "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.errorOutput;

    // Without the library beside it, it does not fall back to the build tree.
    fs::remove_all(copy / "Frameworks");
    EXPECT_NE(runProgram({(copy / "orv-daemon").string(), "--help"}).exitCode, 0);
}

} // namespace
} // namespace orv::test
