// The helper's own small parts: its copies of the product's constants, its JSON reader, its
// base64 decoder and its reading of systemctl's answer.
#include "Base64.hpp"
#include "HelperIdentifiers.hpp"
#include "Json.hpp"
#include "PeerVerifier.hpp"
#include "Systemctl.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/PrivilegedHelperClient.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/socket.h>
#include <unistd.h>

namespace orv {
namespace {

namespace helper = orv::privileged;

TEST(HelperConstants, AreTheSameAsTheSharedLibrarys) {
    EXPECT_EQ(helper::PrivilegedHelperIdentifiers::label, PrivilegedHelperIdentifiers::label);
    EXPECT_EQ(helper::PrivilegedHelperIdentifiers::label, HelperProtocol::helperErrorDomain);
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

TEST(HelperJson, AcceptsValidDocumentsAndRejectsMalformedOnes) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases{
        {R"({"a":[1,-0.5e+3,true,false,null,"x"],"b":{}})", true},
        {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")", true},
        {" \t\r\n{} ", true},
        {"\"\xC3\xA9\"", true},
        {"{\"a\":1,}", false}, // trailing comma
        {"[1,]", false},
        {"01", false}, // leading zero
        {"1.", false},
        {"-", false},
        {"{'a':1}", false},
        {"{\"a\" 1}", false},
        {"\"\\x\"", false},     // unknown escape
        {"\"\\ud800\"", false}, // lone surrogate
        {"\"\\udc00\\ud800\"", false},
        {"\"\x01\"", false},             // raw control character
        {"\"\xC0\xAF\"", false},         // overlong form
        {"\"\xED\xA0\x80\"", false},     // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", false}, // above U+10FFFF
        {"\"abc", false},
        {"{} {}", false},
        {"nul", false},
        {std::string(40, '[') + std::string(40, ']'), false}, // deeper than the limit
        {std::string(20, '[') + std::string(20, ']'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::json::parse(c.text).has_value(), c.valid) << c.text;
    }
    const auto decoded = helper::json::parse(R"({"k":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded->object()->at("k").string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(HelperJson, QuotesAnyBytesAsValidJson) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases{
        {"plain", "\"plain\""},
        {"a\"b\\c\n\t\x01\x7f", "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad \xFF\xC3", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::json::quote(c.text), c.quoted) << c.text;
        EXPECT_TRUE(helper::json::parse(helper::json::quote(c.text))) << c.text;
    }
}

TEST(HelperBase64, DecodesStrictlyTheStandardAlphabet) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases{
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},   // length not a multiple of four
        {"Zh==", std::nullopt}, // unused bits set
        {"Zm9=", std::nullopt},
        {"Z===", std::nullopt},
        {"=Zg=", std::nullopt},
        {"Zg==Zg==", std::nullopt}, // padding in the middle
        {"Zm9 v", std::nullopt},
        {"Zm9-", std::nullopt}, // the URL alphabet is not this one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::base64Decode(c.text), c.bytes) << c.text;
    }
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

} // namespace
} // namespace orv
