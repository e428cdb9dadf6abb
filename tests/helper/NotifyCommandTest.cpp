// `orv-helper notify` against a real notification server: dunst on a private session bus,
// drawing on a private Xvfb display. The notice is read back and acted upon with dunst's own
// tool (dunstctl), the way the person at the screen would: Cancel, dismiss, or nothing.

#include "NotificationServer.hpp"

#include <gtest/gtest.h>

namespace orv::helper {
namespace {

using namespace orv::helper::test;

struct Started {
    std::unique_ptr<ChildProcess> process;
    std::string out;
    std::string err;
};

class HelperNotify : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NotificationServer::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << "notification server tests skipped: " << reason;
        }
        bus_.emplace(dir_, "session");
        ASSERT_TRUE(bus_->ready()) << "private dbus-daemon did not start";
        server_.emplace(dir_, bus_->address());
        ASSERT_EQ(server_->error(), "");
    }

    NotificationServer::ToolRun tool(std::vector<std::string> words,
                                     std::string program = NotificationServer::dunstctl) {
        return server_->tool(std::move(words), std::move(program));
    }
    int displayed() { return server_->displayed(); }
    std::string history() { return server_->history(); }
    bool waitUntilDisplayed(int count) { return server_->waitUntilDisplayed(count); }

    Started notify(const std::vector<std::string>& options, const std::string& name) {
        std::vector<std::string> words{"notify"};
        words.insert(words.end(), options.begin(), options.end());
        Started started{nullptr, dir_.file(name + ".out"), dir_.file(name + ".err")};
        started.process = std::make_unique<ChildProcess>(
            ORV_HELPER_BINARY, words, server_->clientEnvironment(), started.out, started.err);
        return started;
    }

    // The notice's ID, printed as the first line on standard output.
    static std::optional<std::uint32_t> printedId(const Started& helper) {
        if (!waitUntil(
                [&] {
                    return readFile(helper.out).find('\n') != std::string::npos ||
                           !helper.process->running();
                },
                30s)) {
            return std::nullopt;
        }
        const std::string out = readFile(helper.out);
        if (out.empty() || out.find('\n') != out.size() - 1) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(std::stoul(out));
    }

    TemporaryDirectory dir_;
    std::optional<PrivateBus> bus_;
    std::optional<NotificationServer> server_;
};

const std::string shutdownTitle = "Shutdown in 5 minutes — requested from 192.168.1.20";
const std::string shutdownBody = "Choose Cancel to keep the computer on.";

// The person at the screen chooses Cancel: the helper ends with its own status and the
// notice is gone; the server's record shows it as critical, with the texts given.
TEST_F(HelperNotify, CancelAtTheScreenEndsWithTheCancelStatus) {
    auto helper = notify({"--title", shutdownTitle, "--body", shutdownBody}, "helper");
    const auto id = printedId(helper);
    ASSERT_TRUE(id.has_value()) << readFile(helper.err);
    ASSERT_TRUE(waitUntilDisplayed(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(helper.process->running()) << "ended before anything happened to its notice";

    ASSERT_EQ(tool({"action", "0"}).exitCode, 0);
    EXPECT_EQ(helper.process->exitCode(15s), 3);
    EXPECT_TRUE(waitUntilDisplayed(0));
    const std::string record = history();
    EXPECT_NE(record.find("critical|" + shutdownTitle + "|" + shutdownBody), std::string::npos)
        << record;
    EXPECT_NE(record.find("\"Orvane Server\""), std::string::npos) << record;
    EXPECT_EQ(readFile(helper.err), "");
}

// Dismissed at the screen: exit 0. The body is shown as written, not read as markup.
TEST_F(HelperNotify, DismissedEndsWithZeroAndTheBodyIsNotMarkup) {
    auto helper = notify({"--body", "<b>a</b> & b", "--title", "Reboot in 10 seconds"}, "helper");
    ASSERT_TRUE(printedId(helper).has_value()) << readFile(helper.err);
    ASSERT_TRUE(waitUntilDisplayed(1));
    ASSERT_EQ(tool({"close"}).exitCode, 0);
    EXPECT_EQ(helper.process->exitCode(15s), 0);
    const std::string record = history();
    EXPECT_NE(record.find("critical|Reboot in 10 seconds|&lt;b&gt;a&lt;/b&gt; &amp; b"),
              std::string::npos)
        << record;
}

// A message: shown as an ordinary notice with nothing to choose, its markup shown as written,
// and the helper ends as soon as it is up; what becomes of it is the server's business.
TEST_F(HelperNotify, AMessageIsAnOrdinaryNoticeAndTheHelperDoesNotWaitForIt) {
    auto helper = notify(
        {"--kind", "message", "--title", "Backup at 22:00", "--body", "Save <b>now</b> & go"},
        "helper");
    EXPECT_EQ(helper.process->exitCode(15s), 0) << readFile(helper.err);
    ASSERT_TRUE(printedId(helper).has_value()) << readFile(helper.out);
    ASSERT_TRUE(waitUntilDisplayed(1));
    ASSERT_EQ(tool({"close"}).exitCode, 0);
    const std::string record = history();
    EXPECT_NE(record.find("normal|Backup at 22:00|Save &lt;b&gt;now&lt;/b&gt; &amp; go"),
              std::string::npos)
        << record;
    // It expires as the server's ordinary notices do (a power notice never does by itself).
    const auto timeout = record.find("\"timeout\" : {");
    ASSERT_NE(timeout, std::string::npos) << record;
    const auto data = record.find("\"data\" : ", timeout);
    ASSERT_NE(data, std::string::npos) << record;
    const char first = record[data + std::string_view("\"data\" : ").size()];
    EXPECT_TRUE(first >= '1' && first <= '9') << record;
    EXPECT_EQ(readFile(helper.err), "");
}

// The time limit closes the notice, and the helper ends with 0.
TEST_F(HelperNotify, TheTimeLimitClosesTheNotice) {
    const auto started = std::chrono::steady_clock::now();
    auto helper = notify({"--title", "Sleep in 1 minute", "--timeout", "2"}, "helper");
    ASSERT_TRUE(printedId(helper).has_value()) << readFile(helper.err);
    ASSERT_TRUE(waitUntilDisplayed(1));
    EXPECT_EQ(helper.process->exitCode(30s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_TRUE(waitUntilDisplayed(0)) << "the notice outlived its time limit";
    EXPECT_NE(history().find("critical|Sleep in 1 minute|"), std::string::npos);
}

// SIGTERM ends the helper and leaves its notice up; a second helper with --replaces takes
// it over in place (same ID, still one notice) and hears what becomes of it.
TEST_F(HelperNotify, AStoppedHelpersNoticeIsTakenOverInPlace) {
    auto first = notify({"--title", "Shutdown in 5 minutes"}, "first");
    const auto id = printedId(first);
    ASSERT_TRUE(id.has_value()) << readFile(first.err);
    ASSERT_TRUE(waitUntilDisplayed(1));
    first.process->signal(SIGTERM);
    const auto stopped = first.process->waitFor(15s);
    ASSERT_TRUE(stopped.has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(displayed(), 1) << "the notice went with the helper";

    auto second =
        notify({"--title", "Shutdown in 1 minute", "--replaces", std::to_string(*id)}, "second");
    EXPECT_EQ(printedId(second), id) << readFile(second.err);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(displayed(), 1);

    ASSERT_EQ(tool({"action", "0"}).exitCode, 0);
    EXPECT_EQ(second.process->exitCode(15s), 3);
    const std::string record = history();
    EXPECT_NE(record.find("critical|Shutdown in 1 minute|"), std::string::npos) << record;
    EXPECT_EQ(record.find("Shutdown in 5 minutes"), std::string::npos) << record;
}

// Only the server speaks for the notice: the same signals sent by another client on the bus
// neither cancel nor close it.
TEST_F(HelperNotify, SignalsFromAnotherClientAreIgnored) {
    auto helper = notify({"--title", "Shutdown in 5 minutes"}, "helper");
    const auto id = printedId(helper);
    ASSERT_TRUE(id.has_value()) << readFile(helper.err);
    ASSERT_TRUE(waitUntilDisplayed(1));
    const std::string prefix = "org.freedesktop.Notifications.";
    for (const auto& forged : {
             std::vector<std::string>{prefix + "ActionInvoked", "uint32:" + std::to_string(*id),
                                      "string:cancel"},
             std::vector<std::string>{prefix + "NotificationClosed",
                                      "uint32:" + std::to_string(*id), "uint32:2"},
         }) {
        std::vector<std::string> words{"--session", "--type=signal",
                                       "/org/freedesktop/Notifications"};
        words.insert(words.end(), forged.begin(), forged.end());
        ASSERT_EQ(tool(words, "/usr/bin/dbus-send").exitCode, 0);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(helper.process->running()) << "a forged signal ended it";
    ASSERT_EQ(tool({"action", "0"}).exitCode, 0);
    EXPECT_EQ(helper.process->exitCode(15s), 3);
}

// The server leaves the bus: its notices went with it, and the helper does not wait forever.
TEST_F(HelperNotify, TheServerLeavingEndsTheWait) {
    auto helper = notify({"--title", "Shutdown in 5 minutes"}, "helper");
    ASSERT_TRUE(printedId(helper).has_value()) << readFile(helper.err);
    ASSERT_TRUE(waitUntilDisplayed(1));
    server_->stop();
    EXPECT_EQ(helper.process->exitCode(15s), 0);
}

// Nothing to show the notice: the bus has no notification server, or there is no bus.
TEST(HelperNotifyWithoutServer, NoServerOrNoBusEndsWithTheUnavailableStatus) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        GTEST_SKIP() << "dbus-daemon is not installed (package dbus-daemon)";
    }
    TemporaryDirectory dir;
    PrivateBus bus(dir, "session");
    ASSERT_TRUE(bus.ready());
    struct Case {
        std::string address;
        std::string message;
    };
    for (const Case& c :
         {Case{bus.address(), "No notification server on the session bus: "},
          Case{"unix:path=" + dir.file("no-bus"), "Failed to connect to session bus: "}}) {
        SCOPED_TRACE(c.address);
        ChildProcess helper(ORV_HELPER_BINARY, {"notify", "--title", "Shutdown in 5 minutes"},
                            {"DBUS_SESSION_BUS_ADDRESS=" + c.address}, dir.file("out"),
                            dir.file("err"));
        EXPECT_EQ(helper.exitCode(30s), 69);
        const std::string errors = readFile(dir.file("err"));
        EXPECT_TRUE(errors.starts_with(c.message)) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(readFile(dir.file("out")), "");
    }
}

} // namespace
} // namespace orv::helper
