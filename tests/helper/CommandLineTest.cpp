// The helper's command line: duration words, dispatch, and the usage texts
// and exit codes of the built program.

#include "CommandLine.hpp"
#include "FakeSessionPeers.hpp"

#include <OrvaneShared/Constants.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace orv::helper {
namespace {

using namespace orv::helper::test;

TEST(HelperDurationParsing, AcceptsOnlyNonNegativeDecimalIntegersThatFit) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"30", 30},
        {"+30", 30},
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 30", std::nullopt},
        {"30 ", std::nullopt},
        {"3e2", std::nullopt},
        {"0x10", std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(parseDurationSeconds(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

// Which command the dispatcher ran, with what.
struct Dispatched {
    std::string command;
    std::optional<std::int64_t> duration;
    std::string key;
};

TEST(HelperDispatch, RunsTheCommandWithItsArguments) {
    struct Case {
        std::vector<std::string_view> words;
        std::string command; // empty: nothing runs (usage error)
        std::optional<std::int64_t> duration;
        std::string key;
    };
    // clang-format off
    const Case cases[] = {
        {{"lock"}, "lock", std::nullopt, ""},
        {{"keepawake", "start"}, "keepawake", std::nullopt, ""},
        {{"keepawake", "start", "+30"}, "keepawake", 30, ""},
        {{"keepawake", "start", "0"}, "keepawake", std::nullopt, ""},
        {{"keepawake", "start", "-0"}, "keepawake", std::nullopt, ""},
        {{"keepawake", "start", "30", "extra"}, "keepawake", 30, ""},
        {{"mediakey", "volume-down"}, "mediakey", std::nullopt, "volume-down"},
        {{"mediakey", "previous"}, "mediakey", std::nullopt, "previous"},
        {{}, "", std::nullopt, ""},
        {{"lock", "now"}, "", std::nullopt, ""},
        {{"LOCK"}, "", std::nullopt, ""},
        {{"keepawake", "Start"}, "", std::nullopt, ""},
        {{"keepawake", "start", "-5"}, "", std::nullopt, ""},
        {{"mediakey", "Play"}, "", std::nullopt, ""},
        {{"mediakey", "play", "pause"}, "", std::nullopt, ""},
        {{"notify", "--title", "T"}, "notify", std::nullopt, ""},
        {{"notify"}, "", std::nullopt, ""},
        {{"--help"}, "", std::nullopt, ""},
        {{"--version"}, "", std::nullopt, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::optional<Dispatched> ran;
        HelperCommands commands;
        commands.lock = [&] {
            ran = Dispatched{"lock", std::nullopt, ""};
            return 0;
        };
        commands.keepAwake = [&](std::optional<std::int64_t> duration) {
            ran = Dispatched{"keepawake", duration, ""};
            return 0;
        };
        commands.mediaKey = [&](std::string_view key) {
            ran = Dispatched{"mediakey", std::nullopt, std::string(key)};
            return 3; // passed through unchanged
        };
        commands.notify = [&](const NotifyRequest&) {
            ran = Dispatched{"notify", std::nullopt, ""};
            return 0;
        };
        ::testing::internal::CaptureStderr();
        const int code = runCommandLine(c.words, commands);
        ::testing::internal::GetCapturedStderr();

        std::string words;
        for (auto w : c.words) {
            words += std::string(w) + " ";
        }
        SCOPED_TRACE("words: " + words);
        if (c.command.empty()) {
            EXPECT_FALSE(ran.has_value());
            EXPECT_EQ(code, c.words.size() == 1 && c.words[0].starts_with("--") ? 0 : 1);
            continue;
        }
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->command, c.command);
        EXPECT_EQ(ran->duration, c.duration);
        EXPECT_EQ(ran->key, c.key);
        EXPECT_EQ(code, c.command == "mediakey" ? 3 : 0);
    }
}

TEST(HelperNotifyWords, OptionsOnceEachInAnyOrderWithTheTitleRequired) {
    struct Case {
        std::vector<std::string_view> words;
        std::optional<NotifyRequest> expected;
    };
    const auto notice = [](std::string title, std::string body = {},
                           std::optional<std::uint32_t> replaces = {},
                           std::optional<std::int64_t> timeout = {}) {
        return std::optional<NotifyRequest>(NotifyRequest{title, body, replaces, timeout});
    };
    const auto message = [](std::string title, std::string body = {},
                            std::optional<std::uint32_t> replaces = {}) {
        return std::optional<NotifyRequest>(
            NotifyRequest{title, body, replaces, std::nullopt, NotifyRequest::Kind::message});
    };
    // clang-format off
    const Case cases[] = {
        {{"--title", "Shutdown in 5 minutes"}, notice("Shutdown in 5 minutes")},
        {{"--body", "b", "--timeout", "240", "--replaces", "42", "--title", "t"},
         notice("t", "b", 42, 240)},
        {{"--title", ""}, notice("")},
        {{"--title", "--body"}, notice("--body")},
        {{"--title", "t", "--body", "-5 minutes"}, notice("t", "-5 minutes")},
        {{"--title", "t", "--replaces", "0"}, notice("t")},
        {{"--title", "t", "--replaces", "4294967295"}, notice("t", "", 4294967295u)},
        {{"--title", "t", "--timeout", "0"}, notice("t")},
        {{"--title", "t", "--timeout", "-0"}, notice("t")},
        {{"--title", "t", "--timeout", "+30"}, notice("t", "", std::nullopt, 30)},
        {{}, std::nullopt},
        {{"--title"}, std::nullopt},
        {{"--body", "b"}, std::nullopt},
        {{"--title", "a", "--title", "b"}, std::nullopt},
        {{"--title", "t", "--body"}, std::nullopt},
        {{"--title", "t", "--replaces", "4294967296"}, std::nullopt},
        {{"--title", "t", "--replaces", "-1"}, std::nullopt},
        {{"--title", "t", "--replaces", "+1"}, std::nullopt},
        {{"--title", "t", "--replaces", ""}, std::nullopt},
        {{"--title", "t", "--timeout", "-5"}, std::nullopt},
        {{"--title", "t", "--timeout", "1.5"}, std::nullopt},
        {{"--title", "t", "--urgency", "low"}, std::nullopt},
        {{"--kind", "notice", "--title", "t", "--timeout", "9"}, notice("t", "", std::nullopt, 9)},
        {{"--title", "t", "--body", "b", "--kind", "message"}, message("t", "b")},
        {{"--kind", "message", "--replaces", "7", "--title", "t"}, message("t", "", 7)},
        // A message is not waited for: nothing would close it after a time limit.
        {{"--kind", "message", "--title", "t", "--timeout", "10"}, std::nullopt},
        {{"--kind", "message", "--title", "t", "--timeout", "0"}, std::nullopt},
        {{"--kind", "Message", "--title", "t"}, std::nullopt},
        {{"--kind", "", "--title", "t"}, std::nullopt},
        {{"--kind", "message", "--kind", "message", "--title", "t"}, std::nullopt},
        {{"--title", "t", "--kind"}, std::nullopt},
        {{"--title=t"}, std::nullopt},
        {{"--TITLE", "t"}, std::nullopt},
        {{"t"}, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string words;
        for (auto w : c.words) {
            words += "\"" + std::string(w) + "\" ";
        }
        SCOPED_TRACE("words: " + words);
        EXPECT_EQ(parseNotifyWords(c.words), c.expected);
    }
}

// The built program, run with buses that do not exist so that nothing of the
// machine is reached: each malformed command line gets its usage text on
// standard error, exit code 1 and nothing on standard output.
TEST(HelperProgram, UsageTextsAndExitCodes) {
    const std::string general =
        "Usage: orv-helper lock | keepawake start [durationSeconds] | mediakey <key>\n";
    const std::string lock = "Usage: orv-helper lock\n";
    const std::string keepAwake = "Usage: orv-helper keepawake start [durationSeconds]\n";
    const std::string duration = "durationSeconds must be a non-negative integer\n";
    const std::string mediaKey =
        "Usage: orv-helper mediakey <play|pause|stop|next|previous|volume-up|volume-down|mute>\n";
    const std::string notify = "Usage: orv-helper notify [--kind notice|message] --title <text> "
                               "[--body <text>] [--replaces <id>] [--timeout <seconds>]\n";
    struct Case {
        std::vector<std::string> words;
        std::string stderrText;
    };
    // clang-format off
    const Case cases[] = {
        {{}, general},
        {{"reboot"}, general},
        {{""}, general},
        {{"Lock"}, general},
        {{"lock", "now"}, lock},
        {{"lock", ""}, lock},
        {{"keepawake"}, keepAwake},
        {{"keepawake", "stop"}, keepAwake},
        {{"keepawake", "start "}, keepAwake},
        {{"keepawake", "start", "abc"}, duration},
        {{"keepawake", "start", "-5"}, duration},
        {{"keepawake", "start", "1.5"}, duration},
        {{"keepawake", "start", ""}, duration},
        {{"keepawake", "start", "9223372036854775808"}, duration},
        {{"keepawake", "start", "abc", "30"}, duration},
        {{"mediakey"}, mediaKey},
        {{"mediakey", "Play"}, mediaKey},
        {{"mediakey", "play", "pause"}, mediaKey},
        {{"mediakey", ""}, mediaKey},
        {{"notify"}, notify},
        {{"notify", "--body", "b"}, notify},
        {{"notify", "--title", "t", "--timeout", "soon"}, notify},
        {{"Notify", "--title", "t"}, general},
        {{"--help", "lock"}, general},
        {{"--version", "--help"}, general},
        {{"-h"}, general},
        {{"help"}, general},
    };
    // clang-format on
    TemporaryDirectory dir;
    const std::vector<std::string> environment = {
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.file("no-system-bus"),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-session-bus"),
        "ORV_MEDIA_REMOTE_ADAPTER_DIR=" + dir.file("no-adapter"),
        "PATH=" + dir.file("no-path"),
    };
    for (const Case& c : cases) {
        std::string words;
        for (const auto& w : c.words) {
            words += "\"" + w + "\" ";
        }
        SCOPED_TRACE("words: " + words);
        ChildProcess helper(ORV_HELPER_BINARY, c.words, environment, dir.file("out"),
                            dir.file("err"));
        EXPECT_EQ(helper.exitCode(30s), 1);
        EXPECT_EQ(readFile(dir.file("err")), c.stderrText);
        EXPECT_EQ(readFile(dir.file("out")), "");
    }
}

// --help and --version answer on standard output with exit status 0; the help names every
// command with its syntax.
TEST(HelperProgram, HelpAndVersion) {
    TemporaryDirectory dir;
    {
        ChildProcess helper(ORV_HELPER_BINARY, {"--help"}, {}, dir.file("out"), dir.file("err"));
        EXPECT_EQ(helper.exitCode(30s), 0);
        const std::string help = readFile(dir.file("out"));
        EXPECT_TRUE(help.starts_with("Usage: orv-helper lock | keepawake start [durationSeconds] "
                                     "| mediakey <key> | notify ...\n"))
            << help;
        for (const char* syntax :
             {"\n  lock\n", "\n  keepawake start [durationSeconds]\n",
              "\n  mediakey <play|pause|stop|next|previous|volume-up|volume-down|mute>\n",
              "\n  notify [--kind notice|message] --title <text> [--body <text>] [--replaces "
              "<id>]\n         [--timeout <seconds>]\n",
              "ORV_READY_FD", "ORV_MEDIA_REMOTE_ADAPTER_DIR"}) {
            EXPECT_NE(help.find(syntax), std::string::npos) << syntax;
        }
        EXPECT_TRUE(help.ends_with(".\n") && !help.ends_with("\n\n")) << "one line feed at the end";
        EXPECT_EQ(readFile(dir.file("err")), "");
    }
    {
        ChildProcess helper(ORV_HELPER_BINARY, {"--version"}, {}, dir.file("out"), dir.file("err"));
        EXPECT_EQ(helper.exitCode(30s), 0);
        EXPECT_EQ(readFile(dir.file("out")),
                  "orv-helper (Orvane Server) " + std::string(AppConstants::version) + "\n");
        EXPECT_EQ(readFile(dir.file("err")), "");
    }
}

// A valid keep-awake command line gets past the checks: with no system bus
// the assertions cannot be taken, which is reported as such (and not as a
// usage error).
TEST(HelperProgram, ValidDurationsReachTheKeepAwakeCommand) {
    TemporaryDirectory dir;
    const std::vector<std::string> environment = {
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.file("no-system-bus"),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-session-bus"),
    };
    const std::vector<std::vector<std::string>> lines = {
        {"keepawake", "start"},
        {"keepawake", "start", "+30"},
        {"keepawake", "start", "-0"},
        {"keepawake", "start", "30", "extra"},
    };
    for (const auto& words : lines) {
        SCOPED_TRACE("words: " + words.back());
        ChildProcess helper(ORV_HELPER_BINARY, words, environment, dir.file("out"),
                            dir.file("err"));
        EXPECT_EQ(helper.exitCode(30s), 1);
        const std::string errors = readFile(dir.file("err"));
        EXPECT_TRUE(errors.starts_with("Failed to connect to system bus: ")) << errors;
        EXPECT_TRUE(errors.ends_with("\nFailed to create IOPM assertions\n")) << errors;
        EXPECT_EQ(readFile(dir.file("out")), "");
    }
}

} // namespace
} // namespace orv::helper
