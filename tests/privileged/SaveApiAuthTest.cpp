// Saving the password file through the helper, and the daemon taking it up.
#include "PrivilegedTestSupport.hpp"

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path passwordFile = "/etc/orvane-server/api-auth.json";

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

using SaveApiAuthTest = PrivilegedHelperTest;

TEST_F(SaveApiAuthTest, StoresExactlyTheBytesSentReadableByRootOnly) {
    ASSERT_FALSE(fs::exists(ns->inside("/etc/orvane-server")));
    const std::vector<std::string> payloads{
        R"({"passwordEnabled":true,"passwordHash":"aGFzaA==","passwordSalt":"c2FsdA=="})",
        "",
        std::string("not JSON at all \x00\xff\n{", 19),
    };
    for (const auto& bytes : payloads) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(converse(saveRequest(bytes)), std::vector{okReply()});
        EXPECT_EQ(readFile(ns->inside(passwordFile)), bytes);
        struct stat status {};
        ASSERT_EQ(::stat(ns->inside(passwordFile).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, 0u);
    }
    // Nothing but the file is left in the directory (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(ns->inside("/etc/orvane-server")),
                            fs::directory_iterator{}),
              1);
}

TEST_F(SaveApiAuthTest, AReaderNeverSeesAPartialFileDuringManySaves) {
    const std::string first(3000, 'a');
    const std::string second = R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})";
    ASSERT_EQ(converse(saveRequest(first)), std::vector{okReply()});

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        const fs::path file = ns->inside(passwordFile);
        while (!done) {
            const auto content = readFile(file);
            if (!content || (*content != first && *content != second)) {
                ++partial;
            }
            ++reads;
        }
    });
    std::string requests;
    for (int i = 0; i < 200; ++i) {
        requests += saveRequest(i % 2 == 0 ? second : first);
    }
    const auto replies = converse(requests);
    done = true;
    reader.join();

    EXPECT_EQ(replies, std::vector<boost::json::object>(200, okReply()));
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(readFile(ns->inside(passwordFile)), first);
    std::cout << "[ measured ] " << reads << " reads during 200 saves\n";
}

TEST_F(SaveApiAuthTest, ARunningDaemonTurnsProtectionOnWithinASecondOfSetPassword) {
    // The daemon as the helper installs it, started in the namespace as systemd would.
    ASSERT_EQ(settings({"install", builtBundle().string()}).exitCode, 0);
    BackgroundProcess daemon(
        ns->insideCommand({"/usr/local/libexec/orvane-server/orv-daemon", "serve"}),
        ns->scratch() / "daemon-output.txt",
        {{"ORV_MDNS_DISABLED", "1"}, {"ORV_DRY_RUN", "1"}, {"ORV_PORT", "5154"}});
    auto request = [&](const std::vector<std::string>& headers = {}) {
        std::vector<std::string> command{"/usr/bin/curl", "-s",         "-o", "/dev/null", "-w",
                                         "%{http_code}",  "--max-time", "10", "-X",        "POST"};
        for (const auto& header : headers) {
            command.push_back("-H");
            command.push_back(header);
        }
        command.push_back("http://127.0.0.1:5154/control/lock");
        return std::atoi(ns->run(command).output.c_str());
    };
    const auto listening = Clock::now();
    while (request() == 0 && Clock::now() - listening < 30s && !daemon.exitStatus()) {
        std::this_thread::sleep_for(50ms);
    }
    const int unguarded = request();
    ASSERT_NE(unguarded, 0) << "the daemon does not answer: "
                            << readFile(ns->scratch() / "daemon-output.txt").value_or("");
    ASSERT_NE(unguarded, 401);

    const auto set = settings({"set-password", "--stdin"}, "correct horse\n");
    ASSERT_EQ(set.exitCode, 0) << set.errorOutput;
    const auto saved = Clock::now();
    int status = 0;
    while ((status = request()) != 401 && Clock::now() - saved < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - saved);
    std::cout << "[ measured ] protection on " << delay.count() << " ms after set-password\n";
    EXPECT_EQ(status, 401);
    EXPECT_LE(delay, 1s);
    EXPECT_EQ(request({"Authorization: Bearer correct horse"}), unguarded);
    EXPECT_EQ(request({"Authorization: Bearer wrong horse"}), 401);

    // clear-password writes a record with protection off.
    const auto cleared = settings({"clear-password"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.errorOutput;
    EXPECT_EQ(readFile(ns->inside(passwordFile)),
              R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})");
    const auto clearedAt = Clock::now();
    while ((status = request()) == 401 && Clock::now() - clearedAt < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, unguarded);
}

TEST_F(SaveApiAuthTest, SetPasswordRefusesABadPasswordAndSendsNothing) {
    struct Case {
        const char* name;
        std::string input;
    };
    const std::vector<Case> cases{
        {"three characters", "abc\n"},
        {"empty line", "\n"},
        {"no input at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = settings({"set-password", "--stdin"}, c.input);
        EXPECT_EQ(result.exitCode, 4) << result.errorOutput;
        EXPECT_FALSE(fs::exists(ns->inside(passwordFile)));
    }
    // Four characters as a reader counts them are enough, whatever their bytes.
    const auto emoji =
        settings({"set-password", "--stdin"},
                 "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
                 "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\r\n");
    EXPECT_EQ(emoji.exitCode, 0) << emoji.errorOutput;
    EXPECT_TRUE(fs::exists(ns->inside(passwordFile)));
}

TEST_F(SaveApiAuthTest, SetPasswordReadsTwiceFromTheTerminalWithoutEcho) {
    // Answers the two prompts on a pseudo-terminal and prints what the terminal showed.
    constexpr const char* typist = R"(import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv("/usr/bin/orvane-settings", ["orvane-settings", "set-password"])
shown = b""
def read_more():
    global shown
    if not select.select([fd], [], [], 60)[0]:
        os.kill(pid, 9)
        sys.exit(99)
    try:
        data = os.read(fd, 1024)
    except OSError:
        data = b""
    shown += data
    return data
for prompt, answer in ((b"New password: ", sys.argv[1]), (b"Retype new password: ", sys.argv[2])):
    while prompt not in shown:
        if not read_more():
            break
    os.write(fd, answer.encode() + b"\n")
while read_more():
    pass
status = os.waitpid(pid, 0)[1]
sys.stdout.write(shown.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status)))";
    struct Case {
        std::string first;
        std::string second;
        int exitCode;
    };
    const std::vector<Case> cases{
        {"tty secret one", "tty secret two", 4},
        {"tty secret", "tty secret", 0},
    };
    settings({"--version"}); // puts the settings client in place
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const auto typed = ns->run({"/usr/bin/python3", "-c", typist, c.first, c.second});
        EXPECT_EQ(typed.exitCode, c.exitCode) << typed.output << typed.errorOutput;
        EXPECT_NE(typed.output.find("Retype new password: "), std::string::npos) << typed.output;
        EXPECT_EQ(typed.output.find("tty secret"), std::string::npos)
            << "the password must not be echoed: " << typed.output;
        EXPECT_EQ(fs::exists(ns->inside(passwordFile)), c.exitCode == 0);
    }
}

} // namespace
} // namespace orv::test
