// Saving the password file through the helper, and the daemon taking it up.
#include "PrivilegedTestSupport.hpp"

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path passwordFile = "/etc/orvane-server/api-auth.json";
// "correct horse" hashed with the salt bytes 0..15.
const std::string protectedRecord =
    R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=",)"
    R"("passwordSalt":"AAECAwQFBgcICQoLDA0ODw=="})";
const std::string unprotectedRecord =
    R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})";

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

TEST_F(SaveApiAuthTest, StoresAUsableRecordAsSentReadableByRootOnly) {
    ASSERT_FALSE(fs::exists(ns->inside("/etc/orvane-server")));
    const std::vector<std::string> payloads{
        protectedRecord,
        unprotectedRecord,
        // Any form the daemon reads: white space, other keys, a disabled record's texts.
        "{\n  \"passwordSalt\": \"x\",\n  \"note\": [1],\n  \"passwordHash\": \"\",\n"
        "  \"passwordEnabled\": false\n}\n",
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

// Bytes the daemon could not use are refused before anything is written: the file in place
// stays, and a missing file stays missing.
TEST_F(SaveApiAuthTest, RefusesWhatTheDaemonCouldNotUseAndWritesNothing) {
    struct Case {
        std::string bytes;
        std::string reason;
    };
    const std::vector<Case> cases{
        {R"({"passwordEnabled":true,"passwordHash":"","passwordSalt":""})",
         "The password hash is not the base64 text of a 32-byte key"},
        {R"({"passwordEnabled":true,"passwordHash":"aGFzaA==","passwordSalt":"c2FsdA=="})",
         "The password hash is not the base64 text of a 32-byte key"},
        {R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=","passwordSalt":"c2FsdA=="})",
         "The password salt is not the base64 text of a 16-byte salt"},
        {"", "not JSON"},
        {std::string("not JSON at all \x00\xff\n{", 19), "not JSON"},
        {R"({"passwordEnabled":false,"passwordHash":""})",
         "\"passwordEnabled\", \"passwordHash\" and \"passwordSalt\" are required"},
        {R"({"passwordEnabled":"false","passwordHash":"","passwordSalt":""})",
         "\"passwordEnabled\" must be a boolean, \"passwordHash\" and \"passwordSalt\" strings"},
        {R"({"passwordEnabled":null,"passwordHash":"","passwordSalt":""})",
         "a required value is null"},
        {"[false]", "not a JSON object"},
    };
    for (const bool fileInPlace : {false, true}) {
        if (fileInPlace) {
            ASSERT_EQ(converse(saveRequest(protectedRecord)), std::vector{okReply()});
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.bytes);
            EXPECT_EQ(
                converse(saveRequest(c.bytes)),
                std::vector{errorReply(helperDomain, 40, "Invalid password record: " + c.reason)});
            EXPECT_EQ(readFile(ns->inside(passwordFile)),
                      fileInPlace ? std::optional(protectedRecord) : std::nullopt);
        }
    }
    EXPECT_FALSE(fs::exists(ns->inside("/etc/orvane-server/.api-auth.json.tmp")));
}

TEST_F(SaveApiAuthTest, AReaderNeverSeesAPartialFileDuringManySaves) {
    const std::string first = protectedRecord.substr(0, protectedRecord.size() - 1) +
                              R"(,"padding":")" + std::string(3000, 'a') + "\"}";
    const std::string second = unprotectedRecord;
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

// The daemon as the helper installs it, started in the namespace as systemd would, and the
// status of POST /control/lock as curl gets it there (0: no answer).
class SaveApiAuthWithDaemonTest : public SaveApiAuthTest {
protected:
    void startDaemon() {
        const auto installed = settings({"install", bundle().string()});
        ASSERT_EQ(installed.exitCode, 0) << installed.errorOutput;
        daemon = std::make_unique<BackgroundProcess>(
            ns->insideCommand({"/usr/local/libexec/orvane-server/orv-daemon", "serve"}),
            ns->scratch() / "daemon-output.txt",
            std::map<std::string, std::string>{
                {"ORV_MDNS_DISABLED", "1"}, {"ORV_DRY_RUN", "1"}, {"ORV_PORT", "5154"}});
        const auto started = Clock::now();
        while (lockStatus() == 0 && Clock::now() - started < 30s && !daemon->exitStatus()) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(lockStatus(), 0) << "the daemon does not answer: "
                                   << readFile(ns->scratch() / "daemon-output.txt").value_or("");
    }

    int lockStatus(const std::vector<std::string>& headers = {}) const {
        std::vector<std::string> command{"/usr/bin/curl", "-s",         "-o", "/dev/null", "-w",
                                         "%{http_code}",  "--max-time", "60", "-X",        "POST"};
        for (const auto& header : headers) {
            command.push_back("-H");
            command.push_back(header);
        }
        command.push_back("http://127.0.0.1:5154/control/lock");
        return std::atoi(ns->run(command).output.c_str());
    }

    std::unique_ptr<BackgroundProcess> daemon;
};

TEST_F(SaveApiAuthWithDaemonTest, ARunningDaemonTurnsProtectionOnWithinASecondOfSetPassword) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto request = [&](const std::vector<std::string>& headers = {}) {
        return lockStatus(headers);
    };
    const int unguarded = request();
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

// A daemon that starts with a password file it cannot use (an enabled record without hash and
// salt, written by hand) refuses every control request, whatever password comes, and says so
// in its log; the next usable file lifts it.
TEST_F(SaveApiAuthWithDaemonTest, ADaemonStartedWithAnUnusableFileRefusesEveryControlRequest) {
    fs::create_directories(ns->inside("/etc/orvane-server"));
    std::ofstream(ns->inside(passwordFile))
        << R"({"passwordEnabled":true,"passwordHash":"","passwordSalt":""})";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(lockStatus(), 401);
    EXPECT_EQ(lockStatus({"Authorization: Bearer correct horse"}), 401);
    EXPECT_EQ(lockStatus({"X-ORV-Password: "}), 401);

    std::string log;
    for (const auto& entry : fs::directory_iterator(ns->inside("/var/log/orvane-server"))) {
        log += readFile(entry.path()).value_or("");
    }
    EXPECT_NE(log.find("Failed to parse api-auth.json; refusing every API password until the "
                       "file is fixed: The password hash is not the base64 text of a 32-byte key"),
              std::string::npos)
        << log;

    ASSERT_EQ(settings({"clear-password"}).exitCode, 0);
    const auto cleared = Clock::now();
    int status = 0;
    while ((status = lockStatus()) == 401 && Clock::now() - cleared < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(status, 401);
    EXPECT_NE(status, 0);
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
