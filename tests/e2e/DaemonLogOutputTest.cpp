// Where the daemon's log lines go besides its dated file: the journal when systemd runs it, the
// terminal in the foreground, never both into one place; no file in a log directory that
// somebody else may change. The journal is a stand-in: a datagram
// socket of the test at /run/systemd/journal/socket of the daemon's private /run, read with
// the journal's native protocol. Also the command line's --help and --version.
#include "DaemonHarness.hpp"
#include "WaitUntil.hpp"

#include <OrvaneShared/Constants.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::TemporaryDirectory;

constexpr auto startTimeout = 20s; // generous: sanitizer builds on a busy machine
constexpr auto exitTimeout = 20s;

using JournalEntry = std::map<std::string, std::string>;

// One datagram of the native protocol: "NAME=value\n" fields, or "NAME\n" + 64-bit
// little-endian length + value + "\n" for values with line feeds.
JournalEntry parseEntry(std::string_view data) {
    JournalEntry entry;
    while (!data.empty()) {
        const auto newline = data.find('\n');
        const auto equals = data.find('=');
        if (equals != std::string_view::npos && equals < newline) {
            entry[std::string(data.substr(0, equals))] =
                std::string(data.substr(equals + 1, newline - equals - 1));
            data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
            continue;
        }
        if (newline == std::string_view::npos || data.size() < newline + 1 + 8) {
            break;
        }
        const std::string name(data.substr(0, newline));
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) {
            size = size << 8 |
                   static_cast<unsigned char>(data[newline + 1 + static_cast<std::size_t>(i)]);
        }
        data.remove_prefix(newline + 1 + 8);
        if (data.size() < size + 1) {
            break;
        }
        entry[name] = std::string(data.substr(0, size));
        data.remove_prefix(size + 1);
    }
    return entry;
}

// The stand-in journal: collects what arrives, as it arrives (a datagram socket holds only a
// few messages, /proc/sys/net/unix/max_dgram_qlen, and a sender blocks once they are there,
// as it would on a journal that reads nothing), until it is read.
class FakeJournal {
public:
    explicit FakeJournal(const fs::path& runDirectory) {
        const fs::path directory = runDirectory / "systemd/journal";
        fs::create_directories(directory);
        path_ = directory / "socket";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the stand-in journal socket");
        }
        // Everybody may send, as to the real one.
        ::chmod(path_.c_str(), 0666);
        // The receiver looks at `stop_` at least every 50 ms.
        const timeval wait{.tv_sec = 0, .tv_usec = 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        receiver_ = std::thread([this] { receive(); });
    }
    ~FakeJournal() {
        stopReceiving();
        ::close(fd_);
    }

    // Everything that arrived so far; nothing arrives afterwards.
    std::vector<JournalEntry> entries() {
        stopReceiving();
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size < 0) {
                break;
            }
            entries_.push_back(parseEntry({buffer.data(), static_cast<std::size_t>(size)}));
        }
        return entries_;
    }

private:
    void receive() {
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (size >= 0) {
                entries_.push_back(parseEntry({buffer.data(), static_cast<std::size_t>(size)}));
            }
        }
    }
    void stopReceiving() {
        stop_ = true;
        if (receiver_.joinable()) {
            receiver_.join();
        }
    }

    fs::path path_;
    int fd_ = -1;
    std::vector<JournalEntry> entries_; // the receiver's until it has stopped
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

class DaemonLogOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
    }
};

TEST_F(DaemonLogOutputTest, LinesReachTheJournalOrTheTerminalAsTheSurroundingsSay) {
    struct Case {
        std::string name;
        bool journalStreamIsStandardError;
        bool invocationId;
        bool bootedWithSystemd; // /run/systemd/system exists
        bool logStderr;         // ORV_LOG_STDERR=1
        bool expectJournal;
        bool expectStandardError;
    };
    const std::vector<Case> cases = {
        {"service with its output in the journal, ORV_LOG_STDERR ignored", true, true, true, true,
         true, false},
        {"unit of a booted systemd, output elsewhere", false, true, true, false, true, false},
        {"INVOCATION_ID without systemd", false, true, false, false, false, false},
        {"foreground, asked for standard error", false, false, false, true, false, true},
        {"neither", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory run;
        const fs::path runDirectory = run.path() / "run";
        FakeJournal journal(runDirectory);
        if (c.bootedWithSystemd) {
            fs::create_directories(runDirectory / "systemd/system");
        }
        // A regular file where the configuration directory should be gives a warning and an
        // error line besides the usual ones; an unusable port gives another warning.
        std::ofstream(run.path() / "blocker") << "not a directory";
        DaemonOptions options;
        options.runDirectory = runDirectory;
        options.environment = {{"ORV_CONFIG_DIR", (run.path() / "blocker/config").string()},
                               {"ORV_PORT", "http"}};
        if (c.invocationId) {
            options.environment["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
        }
        if (c.logStderr) {
            options.environment["ORV_LOG_STDERR"] = "1";
        }
        if (c.journalStreamIsStandardError) {
            // The harness opens this file (truncating it) as the daemon's standard error.
            const fs::path standardError = run.path() / "stderr.txt";
            std::ofstream(standardError).flush();
            struct stat status {};
            ASSERT_EQ(::stat(standardError.c_str(), &status), 0);
            options.environment["JOURNAL_STREAM"] =
                std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        }

        DaemonProcess daemon(run.path(), options);
        ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
            << daemon.standardError();
        daemon.sendSignal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(exitTimeout), 0);

        const auto messages = daemon.logMessages();
        ASSERT_GE(messages.size(), 6u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[1], "Warning: ORV_PORT=\"http\" is not a port (0 to 65535); using 5154");

        const auto entries = journal.entries();
        if (c.expectJournal) {
            std::vector<std::string> journalMessages;
            std::map<std::string, std::string> priorities;
            for (const auto& entry : entries) {
                journalMessages.push_back(entry.count("MESSAGE") ? entry.at("MESSAGE") : "");
                priorities[entry.count("MESSAGE") ? entry.at("MESSAGE") : ""] =
                    entry.count("PRIORITY") ? entry.at("PRIORITY") : "";
                EXPECT_EQ(entry.count("SYSLOG_IDENTIFIER") ? entry.at("SYSLOG_IDENTIFIER") : "",
                          "orv-daemon");
            }
            EXPECT_EQ(journalMessages, messages);
            EXPECT_EQ(priorities[messages[0]], std::to_string(LOG_INFO));
            EXPECT_EQ(priorities[messages[1]], std::to_string(LOG_WARNING));
            EXPECT_EQ(priorities["Warning: could not create all daemon directories; logging may "
                                 "fall back to stderr"],
                      std::to_string(LOG_WARNING));
            EXPECT_EQ(priorities["Failed to create FSEventStream for api-auth.json"],
                      std::to_string(LOG_ERR));
        } else {
            EXPECT_TRUE(entries.empty()) << entries.size() << " entries in the journal";
        }
        if (c.expectStandardError) {
            EXPECT_EQ(lines(daemon.standardError()), daemon.logLines());
        } else {
            EXPECT_EQ(daemon.standardError(), "");
        }
        // The framework's console (standard output) keeps its notices to itself: the daemon's
        // own line says where it listens.
        std::ifstream output(run.path() / "stdout.txt");
        const std::string console((std::istreambuf_iterator<char>(output)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(console.find("Server started"), std::string::npos) << console;
    }
}

// A log directory that somebody else may change, or a link named like the day's file in it:
// the daemon writes no file there (nor through the link), says why in one line on standard
// error, and serves as usual with its lines on the terminal.
TEST_F(DaemonLogOutputTest, NoFileInALogDirectoryOthersMayChangeNorThroughALink) {
    struct Case {
        std::string name;
        mode_t mode;
        uid_t owner;
        bool refused; // the one line on standard error
    };
    const Case cases[] = {
        {"others may write", 0777, 0, true},
        {"another user's", 0750, 4321, true},
        {"root's, with a link named like the day's file", 0750, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory base;
        TemporaryDirectory elsewhere;
        const fs::path victim = elsewhere / "root-only";
        std::ofstream(victim) << "secret\n";
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const fs::path logs = base / "logs";
        fs::create_directory(logs);
        // Today's and tomorrow's name, in case the day changes while the daemon starts.
        const auto now = std::chrono::system_clock::now();
        for (const auto when : {now, now + std::chrono::hours(24)})
            fs::create_symlink(victim, logs / orv::Paths::workerLogFileName(when));
        ASSERT_EQ(::chmod(logs.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(logs.c_str(), c.owner, 0), 0);

        DaemonOptions options;
        options.environment = {{"ORV_LOG_STDERR", "1"}};
        DaemonProcess daemon(base.path(), options);
        ASSERT_TRUE(orv::test::waitUntil(
            [&] {
                return daemon.standardError().find("HTTP server listening") != std::string::npos;
            },
            startTimeout))
            << daemon.standardError();
        EXPECT_EQ(daemon.request("GET", 5154, "/info/status").status, 200);
        daemon.sendSignal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(exitTimeout), 0);

        const auto output = lines(daemon.standardError());
        const auto refusals =
            std::count_if(output.begin(), output.end(), [](const std::string& line) {
                return line.starts_with("Not writing a log file: ");
            });
        EXPECT_EQ(refusals, c.refused ? 1 : 0) << daemon.standardError();
        if (c.refused) {
            EXPECT_NE(daemon.standardError().find(" the log directory /var/log/orvane-server "),
                      std::string::npos)
                << daemon.standardError();
        }
        std::ifstream read(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), "secret\n");
        struct stat status {};
        ASSERT_EQ(::stat(victim.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
    }
}

TEST(DaemonCommandLine, HelpAndVersionAnswerWithStatusZero) {
    const auto version = orv::e2e::runCommand({ORV_DAEMON_PATH, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "orv-daemon (Orvane Server) 2.0.0\n");

    const auto help = orv::e2e::runCommand({ORV_DAEMON_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.starts_with("Usage: orv-daemon [serve] [OPTIONS]\n")) << help.output;

    const auto wrong = orv::e2e::runCommand({ORV_DAEMON_PATH, "--no-such-option"});
    EXPECT_EQ(wrong.exitCode, 2);
}

} // namespace
