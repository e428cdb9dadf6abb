// The daemon binary under the conditions a LAN attacker or an unlucky set-up creates: signals
// that end daemons by default, a standard output nobody reads, a client that holds more
// connections than the process has descriptors, and caches and browsers that would keep or
// sniff its answers.
#include "DaemonHarness.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::TemporaryDirectory;
using orv::e2e::withoutTlsCertificateLines;

constexpr std::uint16_t port = 8191;
constexpr auto startTimeout = 20s;

class DaemonHardeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        options.environment = {{"ORV_CONFIG_DIR", (temp.path() / "config").string()},
                               {"ORV_PORT", std::to_string(port)}};
    }

    TemporaryDirectory temp;
    DaemonOptions options;
};

TEST_F(DaemonHardeningTest, SighupReloadsThePasswordFileAndABrokenStandardOutputIsSurvived) {
    options.standardOutputBrokenPipe = true;
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();

    // A 413 writes a warning to standard output, whose reader is gone.
    EXPECT_EQ(daemon.request("GET", port, "/info/status", {}, std::string(20000, 'x')).status, 413);
    daemon.sendSignal(SIGHUP);
    ASSERT_TRUE(daemon.waitForLogMessage("Reloading api-auth.json (SIGHUP)", startTimeout));
    EXPECT_EQ(daemon.request("GET", port, "/info/status").status, 200);

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(startTimeout), 0);
    const auto all = daemon.logMessages();
    // The TLS certificate is read again as well.
    EXPECT_NE(std::find(all.begin(), all.end(), "Reloading the TLS certificate (SIGHUP)"),
              all.end());
    const auto messages = withoutTlsCertificateLines(all);
    const std::vector<std::string> tail{
        "Reloading api-auth.json (SIGHUP)",
        "api-auth.json not found; API password protection disabled",
        "Orvane Server daemon stopped",
    };
    ASSERT_GE(messages.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()), tail);
}

// Opens `count` connections to the daemon from inside its network namespace and holds them,
// idle, until stopped; `marker` appears once they are open.
class ConnectionHog {
public:
    ConnectionHog(pid_t daemon, int count, const fs::path& marker) {
        const std::string script = R"(import socket, sys, time, pathlib
held = []
for _ in range(int(sys.argv[2])):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
        held.append(s)
    except OSError:
        pass
pathlib.Path(sys.argv[3]).write_text(str(len(held)))
time.sleep(120)
)";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string target = std::to_string(daemon);
            const std::string portText = std::to_string(port);
            const std::string countText = std::to_string(count);
            ::execl("/usr/bin/nsenter", "nsenter", "--target", target.c_str(), "--net", "--",
                    "/usr/bin/python3", "-c", script.c_str(), portText.c_str(), countText.c_str(),
                    marker.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~ConnectionHog() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

std::string limitsLine(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) {
            return line;
        }
    }
    return {};
}

TEST_F(DaemonHardeningTest, TheDescriptorLimitIsRaisedToItsHardLimit) {
    options.descriptorLimit = {{256, 4096}};
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    std::istringstream fields(
        limitsLine(daemon.pid()).substr(std::string("Max open files").size()));
    unsigned soft = 0;
    unsigned hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(soft, 4096u);
    EXPECT_EQ(hard, 4096u);
}

// More idle connections than the process has descriptors: new connections (the owner's) still
// get in, and a password file replaced meanwhile is read, not taken as unreadable.
TEST_F(DaemonHardeningTest, HeldConnectionsCannotExhaustTheDescriptorsOfThePasswordFile) {
    options.descriptorLimit = {{128, 128}};
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();
    const fs::path marker = temp.path() / "hog-ready";
    ConnectionHog hog(daemon.pid(), 200, marker);
    for (int i = 0; i < 300 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(marker));

    auto config = orv::ApiAuthConfigWriter::makeConfig(true, "s3cret-Pass");
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(orv::ApiAuthConfigWriter::write(*config, temp.path() / "config" / "api-auth.json"));
    ASSERT_TRUE(daemon.waitForLogMessage("api-auth.json loaded; API password protection enabled",
                                         startTimeout))
        << ::testing::PrintToString(daemon.logMessages());
    EXPECT_EQ(daemon.request("POST", port, "/control/lock").status, 401);
    EXPECT_EQ(daemon.request("GET", port, "/info/status").status, 200);
    for (const auto& message : daemon.logMessages()) {
        EXPECT_FALSE(message.starts_with("Failed to parse")) << message;
    }
    std::ifstream output(temp.path() / "stdout.txt");
    std::size_t lines = 0;
    for (std::string line; std::getline(output, line);) {
        ++lines;
    }
    EXPECT_LE(lines, 3u) << "no storm of warnings";
}

// What no cache may keep and no browser may sniff: every JSON answer of every kind, refusals
// included (`Cache-Control: no-store`, `X-Content-Type-Options: nosniff`); a 401 names the
// scheme to answer with. The control page's own files keep their caching, and are not sniffed
// either.
TEST_F(DaemonHardeningTest, JsonAnswersAreNeitherCachedNorSniffed) {
    const std::string password = "s3cret-Pass";
    auto config = orv::ApiAuthConfigWriter::makeConfig(true, password);
    ASSERT_TRUE(config.has_value());
    fs::create_directories(temp.path() / "config");
    ASSERT_TRUE(orv::ApiAuthConfigWriter::write(*config, temp.path() / "config" / "api-auth.json"));
    options.environment["ORV_DRY_RUN"] = "1";
    DaemonProcess daemon(temp.path(), options);
    ASSERT_TRUE(daemon.waitForLogMessage("HTTP server listening", startTimeout))
        << daemon.standardError();

    const std::string bearer = "Authorization: Bearer " + password;
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::optional<std::string> body;
        int status;
    };
    const Case cases[] = {
        {"GET", "/info/status", {}, std::nullopt, 200},
        {"GET", "/info/version", {}, std::nullopt, 200},
        {"GET", "/control/info", {bearer}, std::nullopt, 200},
        {"GET", "/control/power/pending", {bearer}, std::nullopt, 200},
        {"POST", "/control/reboot", {bearer}, R"({"Timeout":300})", 400},
        {"POST", "/control/lock", {}, std::nullopt, 401},
        {"POST", "/control/lock", {bearer, "Origin: http://elsewhere.example"}, std::nullopt, 403},
        {"GET", "/nowhere", {}, std::nullopt, 404},
        {"POST", "/control/power/cancel", {bearer}, std::string(20000, 'x'), 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto answer = daemon.request(c.method, port, c.path, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.header("WWW-Authenticate"),
                  c.status == 401 ? R"(Bearer realm="Orvane Server")" : "");
        if (c.status == 401) {
            EXPECT_EQ(answer.body, R"({"status":false,"error":"Unauthorized"})");
        }
    }

    // Wrong passwords until the throttle answers 429.
    orv::e2e::HttpResult throttled;
    for (int attempt = 0; attempt < 20 && throttled.status != 429; ++attempt) {
        throttled = daemon.request("POST", port, "/control/lock", {"Authorization: Bearer wrong"});
    }
    ASSERT_EQ(throttled.status, 429) << throttled.body;
    EXPECT_EQ(throttled.header("Cache-Control"), "no-store");
    EXPECT_EQ(throttled.header("X-Content-Type-Options"), "nosniff");

    const auto page = daemon.request("GET", port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    // The page's script, named by its content: /ui/app.<hex>.js (its style sheet is named alike).
    std::string script;
    for (auto at = page.body.find("/ui/app."); at != std::string::npos && script.empty();
         at = page.body.find("/ui/app.", at + 1)) {
        const auto hexEnd = page.body.find_first_not_of("0123456789abcdef", at + 8);
        if (hexEnd != std::string::npos && hexEnd > at + 8 &&
            page.body.compare(hexEnd, 3, ".js") == 0)
            script = page.body.substr(at, hexEnd + 3 - at);
    }
    ASSERT_FALSE(script.empty()) << page.body;
    const auto asset = daemon.request("GET", port, script);
    ASSERT_EQ(asset.status, 200) << script;
    EXPECT_EQ(asset.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(asset.header("X-Content-Type-Options"), "nosniff");
}

} // namespace
