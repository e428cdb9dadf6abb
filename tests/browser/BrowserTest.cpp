// The browser rule and the control page in a real headless Chromium, against the built daemon
// in dry-run mode with a test user at a stand-in seat0.
//
// Each test starts the daemon the way the binary-level tests do (DaemonHarness: private mount,
// network and UTS namespaces, so its port and host name are its own) and runs the browser
// side, drive.py, inside the daemon's network namespace: Chromium, its driver and the
// attacker's web server see only that namespace's loopback. The tests skip with the reason
// when root, the namespaces, Chromium, its driver or Selenium are missing.
#include "DaemonHarness.hpp"
#include "SessionFixtures.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/DeviceTokenFile.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

#ifndef ORV_BROWSER_DRIVER
#error "ORV_BROWSER_DRIVER must name drive.py"
#endif
#ifndef ORV_BROWSER_ARTIFACTS
#error "ORV_BROWSER_ARTIFACTS must name the directory for screenshots"
#endif

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::FakeSeat;
using orv::e2e::runCommand;
using orv::e2e::TemporaryDirectory;
using orv::e2e::TestUser;

constexpr std::uint16_t port = 5154;
constexpr std::uint16_t attackerPort = 8081;
const std::string machineName = "orvbrowser";
const std::string password = "phone test 1";
constexpr auto startTimeout = 30s;
constexpr auto lineTimeout = 30s;

std::optional<std::string> browserUnavailable() {
    if (auto reason = DaemonProcess::unavailableReason())
        return reason;
    if (auto reason = TestUser::unavailableReason(); !reason.empty())
        return reason;
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
        if (::access(tool, X_OK) != 0)
            return std::string(tool) + " is missing (Debian packages chromium, chromium-driver)";
    if (runCommand({"/usr/bin/python3", "-c", "import selenium"}).exitCode != 0)
        return "Selenium for python3 is missing (Debian package python3-selenium)";
    return std::nullopt;
}

struct DriverRun {
    int exitCode = -1;
    std::string output; // standard output: the scenario's JSON report
    std::string errors; // standard error
};

bool startsWithAny(const std::string& message, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes)
        if (message.starts_with(prefix))
            return true;
    return false;
}

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = browserUnavailable())
            GTEST_SKIP() << *reason;
        user.emplace();
        ASSERT_TRUE(user->exists()) << "could not create the test user";
        seatDirectory = temp.path() / "seat";
        seat.emplace(seatDirectory);
        seat->showSession(user->uid(), user->name(), "user");
        fs::create_directories(temp.path() / "config");
        fs::create_directories(ORV_BROWSER_ARTIFACTS);
    }

    void startDaemon(std::map<std::string, std::string> environment = {}) {
        DaemonOptions options;
        options.environment = {{"ORV_DRY_RUN", "1"},
                               {"ORV_PORT", std::to_string(port)},
                               {"ORV_CONFIG_DIR", (temp.path() / "config").string()}};
        for (auto& [name, value] : environment)
            options.environment[name] = value;
        options.hostName = machineName;
        options.bindMounts = seat->mounts();
        fs::create_directories(temp.path() / "daemon");
        daemon.emplace(temp.path() / "daemon", std::move(options));
        ASSERT_TRUE(daemon->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon->standardError();
    }

    // Runs one scenario of drive.py in the daemon's network namespace.
    DriverRun drive(const std::string& scenario, const std::vector<std::string>& options = {}) {
        const fs::path work = temp.path() / ("browser-" + scenario);
        fs::create_directories(work);
        const fs::path errors = work / "stderr.txt";
        std::vector<std::string> argv{"/bin/sh",
                                      "-c",
                                      "exec \"$@\" 2>\"$0\"",
                                      errors.string(),
                                      "/usr/bin/nsenter",
                                      "--target",
                                      std::to_string(daemon->pid()),
                                      "--net",
                                      "--",
                                      "/usr/bin/env",
                                      "HOME=" + work.string(),
                                      "XDG_CONFIG_HOME=" + (work / "config").string(),
                                      "XDG_CACHE_HOME=" + (work / "cache").string(),
                                      "/usr/bin/python3",
                                      ORV_BROWSER_DRIVER,
                                      scenario,
                                      "--port",
                                      std::to_string(port),
                                      "--work",
                                      work.string(),
                                      "--log-dir",
                                      daemon->logDirectory().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto result = runCommand(argv);
        DriverRun run{result.exitCode, result.output, {}};
        std::ifstream in(errors);
        std::ostringstream text;
        text << in.rdbuf();
        run.errors = text.str();
        return run;
    }

    static json::value report(const DriverRun& run) {
        boost::system::error_code error;
        auto value = json::parse(run.output, error);
        EXPECT_FALSE(error) << "no JSON report: " << run.output << run.errors;
        return error ? json::value() : value;
    }

    // Log messages that begin with `prefix` and contain `part`.
    std::size_t countMessages(const std::string& prefix, const std::string& part = {}) const {
        std::size_t count = 0;
        for (const auto& message : daemon->logMessages())
            count += message.starts_with(prefix) && message.find(part) != std::string::npos;
        return count;
    }

    // Waits until the log shows `count` messages beginning with `prefix`.
    bool waitForMessages(const std::string& prefix, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + lineTimeout;
        while (countMessages(prefix) < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string logText() const {
        std::string text;
        for (const auto& message : daemon->logMessages())
            text += message + "\n";
        return text;
    }

    TemporaryDirectory temp;
    std::optional<TestUser> user;
    fs::path seatDirectory;
    std::optional<FakeSeat> seat;
    std::optional<DaemonProcess> daemon;
};

using BrowserRule = BrowserTest;
using ControlPageInBrowser = BrowserTest;

const std::vector<std::string> attackedPaths{"shutdown", "reboot",    "sleep",
                                             "lock",     "keepawake", "media/volume-up"};

// What any of the seven actions would write, in dry-run mode as otherwise.
bool isActionLine(const std::string& message) {
    return startsWithAny(message, {"[dry-run]", "Scheduling", "Executing", "Media key",
                                   "Keep-awake", "Lock screen"});
}

// A page on another loopback origin posts forms and no-cors fetches to each action, and a page
// whose name was re-pointed at the daemon reads /control/info and locks: nothing runs, and
// each attempt is one refusal in the log.
TEST_F(BrowserRule, PagesOfAnotherOriginDriveNothing) {
    startDaemon();
    const auto run =
        drive("attack", {"--attack-port", std::to_string(attackerPort), "--name", machineName});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object());

    // Every request reached the daemon and was answered.
    EXPECT_EQ(seen.at("formsLoaded").to_number<int>(), static_cast<int>(attackedPaths.size()));
    for (const auto& fetched : seen.at("fetches").as_array())
        EXPECT_EQ(fetched, "answered");
    const std::string fromAttacker =
        ": Origin \"http://127.0.0.2:" + std::to_string(attackerPort) + "\" is not the page";
    for (const auto& path : attackedPaths)
        EXPECT_EQ(countMessages("Refused browser request POST /control/" + path +
                                    " from [IPv4]127.0.0.1:",
                                fromAttacker),
                  2u)
            << path << "\n"
            << logText();

    // The rebinding page can read the refusal, nothing else.
    const auto& info = seen.at("rebindInfo").as_array();
    EXPECT_EQ(info.at(0), 403);
    EXPECT_EQ(json::parse(info.at(1).as_string()),
              (json::value{{"error", true}, {"reason", "Forbidden"}}));
    EXPECT_EQ(seen.at("rebindLock").as_array().at(0), 403);
    // The daemon's own page under that name offers nothing to press and sends the person to
    // the machine's own name, and only there: never to admitting the name it was opened by.
    ASSERT_TRUE(seen.at("pageMessage").is_string()) << seen;
    const std::string message(seen.at("pageMessage").as_string());
    EXPECT_NE(message.find("opened as rebind.test:5154"), std::string::npos) << message;
    const std::string ownPage = "http://" + machineName + ".local:5154/";
    EXPECT_NE(message.find("by the computer's own name, " + ownPage), std::string::npos) << message;
    EXPECT_EQ(message.find("ORV_ALLOWED_ORIGINS"), std::string::npos) << message;
    EXPECT_EQ(message.find("allow"), std::string::npos) << message;
    EXPECT_EQ(seen.at("pageControlsDisabled"), true);
    // Followed, that advice leads to a page that works.
    EXPECT_EQ(seen.at("advised"), ownPage.c_str());
    EXPECT_EQ(seen.at("advisedBattery"), "No battery");
    const std::string rebound = ": Host \"rebind.test:5154\" is not this machine on port 5154";
    EXPECT_EQ(countMessages("Refused browser request POST /control/lock from", rebound), 1u);
    // The script's read, and the page's own.
    EXPECT_EQ(countMessages("Refused browser request GET /control/info from", rebound), 2u)
        << logText();

    for (const auto& line : daemon->logMessages())
        EXPECT_FALSE(isActionLine(line)) << line;
}

// The same pages, with their origins admitted by ORV_ALLOWED_ORIGINS: every action runs. This
// shows that the pages above really reach each action and only the rule stops them.
TEST_F(BrowserRule, TheSamePagesActWhenTheOwnerAllowsTheirOrigin) {
    startDaemon({{"ORV_ALLOWED_ORIGINS", "http://127.0.0.2:" + std::to_string(attackerPort) +
                                             " http://rebind.test:" + std::to_string(port)}});
    const auto run = drive("attack", {"--attack-port", std::to_string(attackerPort)});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object());

    const auto& info = seen.at("rebindInfo").as_array();
    EXPECT_EQ(info.at(0), 200);
    EXPECT_NE(std::string(info.at(1).as_string()).find("\"keepAwake\""), std::string::npos);
    EXPECT_TRUE(seen.at("pageMessage").is_null()) << seen;
    EXPECT_EQ(seen.at("pageBattery"), "No battery");
    for (const auto& [line, count] : std::vector<std::pair<std::string, std::size_t>>{
             // The fetches' {} reaches every route. A text/plain form's body always holds
             // its "=" inside a JSON string, and these routes have no text field, so its
             // {"timeout":0,"duration":0,"x":"="} is refused for its unknown keys even here.
             {"Scheduling shutdown immediately", 1},
             {"Scheduling reboot immediately", 1},
             {"Scheduling sleep immediately", 1},
             {"Scheduling lock immediately", 2}, // the rebinding page's too
             {"[dry-run] keep-awake enabled", 1},
             {"[dry-run] would execute: orv-helper mediakey volume-up", 2}}) {
        EXPECT_TRUE(waitForMessages(line, count)) << line << "\n" << logText();
        EXPECT_EQ(countMessages(line), count) << line << "\n" << logText();
    }
    EXPECT_EQ(countMessages("Refused browser request"), 0u) << logText();
}

// A script on the daemon's own origin, under each kind of name, is served.
TEST_F(BrowserRule, ScriptsOnTheDaemonsOwnOriginAreServed) {
    startDaemon();
    const auto run = drive("own-origin", {"--name", machineName + ".local"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_array());
    ASSERT_EQ(seen.as_array().size(), 3u);
    for (const auto& origin : seen.as_array()) {
        const auto& info = origin.at("info").as_array();
        EXPECT_EQ(info.at(0), 200) << origin;
        EXPECT_NE(std::string(info.at(1).as_string()).find("\"keepAwake\""), std::string::npos);
        EXPECT_EQ(origin.at("keepAwake").as_array().at(0), 200) << origin;
    }
    EXPECT_TRUE(waitForMessages("[dry-run] keep-awake enabled", 3)) << logText();
    EXPECT_EQ(countMessages("Refused browser request"), 0u) << logText();
}

// At a phone's viewport, opened as http://<host name>.local:5154/ without a password file: the
// page loads without console errors, lock, a 10-minute keep-awake and play run and the state
// shown follows; a screenshot is kept and the page's transfer size is printed.
TEST_F(ControlPageInBrowser, WorksOnAPhoneWithoutAPassword) {
    startDaemon();
    const fs::path artifacts = ORV_BROWSER_ARTIFACTS;
    for (const char* name : {"control-page-phone.png", "control-page-full.png"})
        fs::remove(artifacts / name);
    const auto run = drive("page", {"--name", machineName, "--artifacts", artifacts.string(),
                                    "--seat-dir", seatDirectory.string()});
    ASSERT_EQ(run.exitCode, 0) << run.errors << "\n" << logText();
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object());

    std::int64_t pageLoad = 0;
    std::int64_t inAll = 0;
    std::cout << "Control page transfer (bytes on the wire, headers included):\n";
    for (const auto& [path, size] : seen.at("pageTransfer").as_object()) {
        const auto bytes = size.to_number<std::int64_t>();
        const bool homeScreenOnly = path.ends_with(".webmanifest") || path.ends_with(".png");
        (homeScreenOnly ? inAll : pageLoad) += bytes;
        std::cout << "  " << path << ": " << bytes
                  << (homeScreenOnly ? " (add to home screen)" : "") << "\n";
    }
    inAll += pageLoad;
    std::cout << "  page load: " << pageLoad
              << " bytes; with the manifest and home-screen icon: " << inAll << " bytes\n";
    EXPECT_EQ(seen.at("pageTransfer").as_object().size(), 6u) << seen;
    EXPECT_LT(inAll, 30 * 1024);
    for (const auto& shot : seen.at("screenshots").as_array()) {
        const fs::path file(std::string(shot.as_string()));
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 1000) << file;
        std::cout << "Screenshot: " << file.string() << "\n";
    }
}

// At 320 px wide, with the browser's text size at its default and at twice that: the page
// follows the setting, nothing reaches beyond the screen's sides, no control cuts its content,
// and a message and a confirmation fit; screenshots of each are kept.
TEST_F(ControlPageInBrowser, FitsANarrowScreenWithLargeText) {
    startDaemon();
    const fs::path artifacts = ORV_BROWSER_ARTIFACTS;
    const auto run = drive("narrow", {"--name", machineName, "--artifacts", artifacts.string()});
    ASSERT_EQ(run.exitCode, 0) << run.errors << "\n" << logText();
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object());
    for (const char* label : {"320", "large-text"}) {
        SCOPED_TRACE(label);
        const auto& screen = seen.at(label);
        EXPECT_EQ(screen.at("viewport").as_array().at(0), 320);
        for (const auto& shot : screen.at("screenshots").as_array()) {
            const fs::path file(std::string(shot.as_string()));
            EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 1000) << file;
            std::cout << "Screenshot: " << file.string() << "\n";
        }
    }
    EXPECT_EQ(seen.at("large-text").at("textSize").to_number<double>(), 32.0);
}

// The page's words for every refusal the API can give.
TEST_F(ControlPageInBrowser, SaysWhatEachRefusalMeans) {
    startDaemon();
    const auto run = drive("messages");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"none", "This computer asks for a password."},
        {"revoked", "This computer no longer knows this browser: its password pairs it again."},
        {"forbidden",
         "The computer takes no commands from a page opened as 127.0.0.1:5154. Open this page by "
         "the computer's own name, http://" +
             machineName + ".local:5154/, or by its IP address."},
        {"throttled", "Too many attempts. Try again in 2 min."},
        {"tooMany", "Too many waiting actions. Try again in 5 s."},
        {"nobody", "Nobody is logged in at the computer's screen."},
        {"busy", "The computer is busy. Try again in 1 s."},
        {"noServer", "No notification server at the screen."},
        {"failed", "Media key command failed."},
    };
    for (const auto& [key, text] : expected)
        EXPECT_EQ(seen.at(key), text.c_str()) << key;
    // The test-mode strip shows while the daemon says it only logs its actions, and only then.
    EXPECT_EQ(seen.at("testModeStrip"), (json::value{{"dryRun", true}, {"notDryRun", false}}));
}

// Two power actions that a script scheduled are listed with their countdowns, and each row's
// Cancel cancels its own action, in the daemon too.
TEST_F(ControlPageInBrowser, ShowsScheduledActionsWithACancelButton) {
    startDaemon();
    const auto run = drive("pending");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object() && seen.as_object().contains("pendingAfter")) << run.output;
    EXPECT_EQ(seen.at("pendingAfter"), json::array{});
}

// Who is at the screen and a message to them: the status card names the test user at the
// stand-in seat0 (the daemon reads the login records here, so lock state and idle time are
// unknown) and says so when nobody is there; the Message card sends what was written, through
// a stand-in orv-helper that records its arguments, and puts the daemon's refusals in words.
TEST_F(ControlPageInBrowser, ShowsWhoIsAtTheScreenAndSendsThemAMessage) {
    // The stand-in helper runs as the test user: its directory is open to every user, and the
    // record and the exit status it is told to give are the test user's to write and read.
    const fs::path helperDirectory = temp.path() / "helper";
    fs::create_directories(helperDirectory / "calls");
    const fs::path helper = helperDirectory / "orv-helper";
    std::ofstream(helper) << R"sh(#!/bin/sh
# One file per call in calls/, its arguments each ended by a NUL; the exit status in exit-status.
dir=$(dirname "$0")
part=$(mktemp "$dir/calls/.call-XXXXXX") || exit 70
printf '%s\0' "$@" >"$part" && mv "$part" "$dir/calls/call-$(date +%s%N)" || exit 70
exit "$(cat "$dir/exit-status" 2>/dev/null || echo 0)"
)sh";
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    for (const auto& path : {temp.path(), helperDirectory, helper})
        fs::permissions(path, open);
    fs::permissions(helperDirectory / "calls", fs::perms::all);

    startDaemon({{"ORV_HELPER_PATH", helper.string()}});
    const auto run =
        drive("say", {"--name", machineName, "--seat-dir", seatDirectory.string(), "--user",
                      user->name(), "--helper-dir", helperDirectory.string()});
    ASSERT_EQ(run.exitCode, 0) << run.errors << "\n" << logText();
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object());
    // Each refusal once, in the daemon's words; everything sent and shown was recorded.
    EXPECT_EQ(countMessages("Message shown for client [IPv4]127.0.0.1:"),
              seen.at("shown").as_array().size())
        << logText();
    EXPECT_EQ(countMessages("Message could not be shown for client ", ": no notification server"),
              1u);
    EXPECT_EQ(countMessages("Message rejected: no active user session"), 1u);
    // The text that was too long reached the daemon and nothing else.
    EXPECT_EQ(countMessages("Message to the screen requested from "),
              seen.at("shown").as_array().size() + 3)
        << logText();
}

// With a password file: the page asks once, a wrong password is said so, and then the password
// pairs the browser: the page keeps the device token (the daemon only its hash), never the
// password, and goes on with it after a reload and in another tab; a token the daemon no longer
// takes brings the password prompt back.
TEST_F(ControlPageInBrowser, AsksForThePasswordOnce) {
    orv::ApiAuthConfigStore store([](std::string_view) {});
    ASSERT_TRUE(store.save(true, password, temp.path() / "config" / "api-auth.json"));
    startDaemon();
    ASSERT_TRUE(daemon->waitForLogMessage("api-auth.json loaded; API password protection enabled",
                                          startTimeout))
        << logText();
    const auto run = drive("password", {"--password", password, "--name", machineName});
    ASSERT_EQ(run.exitCode, 0) << run.errors << "\n" << logText();
    EXPECT_EQ(countMessages("[dry-run] would execute: orv-helper mediakey play"), 1u);
    EXPECT_EQ(countMessages("Refused browser request"), 0u) << logText();
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object()) << run.output;
    const std::string token(seen.at("token").as_string());
    const auto tokens = orv::DeviceTokenFile::read(temp.path() / "config" / "device-tokens.json");
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ(tokens->front().hash, orv::deviceTokenHash(token));
    EXPECT_TRUE(tokens->front().name.starts_with("browser ")) << tokens->front().name;
    EXPECT_EQ(countMessages("Paired device 'browser "), 1u) << logText();
}

} // namespace

namespace {

// The page over HTTPS: before the machine CA is trusted Chromium stops at its warning; with
// the CA from /ca.crt in its NSS database (certutil, as a user adds an authority) the page at
// https://<host>.local:PORT/ opens with no warning, is a secure context, reads control info
// and drives an action: the browser rule takes the https origin as the page's own.
TEST_F(ControlPageInBrowser, OpensOverHttpsOnceTheMachineCaIsTrusted) {
    if (::access("/usr/bin/certutil", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/certutil is missing (Debian package libnss3-tools)";
    startDaemon();
    const auto run = drive("https", {"--name", machineName});
    ASSERT_EQ(run.exitCode, 0) << run.errors << "\n" << logText();
    const auto seen = report(run);
    ASSERT_TRUE(seen.is_object()) << run.output;
    const auto& object = seen.as_object();
    EXPECT_EQ(object.at("untrustedTitle"), "Privacy error") << object.at("untrustedText");
    EXPECT_EQ(object.at("secureContext"), true);
    EXPECT_EQ(object.at("protocol"), "https:");
    EXPECT_NE(object.at("title"), "Privacy error");
    EXPECT_EQ(object.at("lock").as_array().at(0), 200) << object.at("lock");
    EXPECT_EQ(countMessages("Refused browser request"), 0u) << logText();
}

// Opened over plain HTTP while the daemon wants a password: one line says that the password
// would travel unencrypted and links the same host and port over HTTPS and the CA; the HTTPS
// page says nothing of it, and neither does a daemon whose TLS is off.
class ControlPageOverPlainHttp : public BrowserTest {
protected:
    void checkTheLine(bool tlsOff) {
        if (::access("/usr/bin/certutil", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/certutil is missing (Debian package libnss3-tools)";
        orv::ApiAuthConfigStore store([](std::string_view) {});
        ASSERT_TRUE(store.save(true, password, temp.path() / "config" / "api-auth.json"));
        startDaemon(tlsOff ? std::map<std::string, std::string>{{"ORV_TLS", "off"}}
                           : std::map<std::string, std::string>{});
        ASSERT_TRUE(daemon->waitForLogMessage(
            "api-auth.json loaded; API password protection enabled", startTimeout))
            << logText();
        std::vector<std::string> options{"--name", machineName,   "--password",
                                         password, "--artifacts", ORV_BROWSER_ARTIFACTS};
        if (tlsOff)
            options.push_back("--tls-off");
        const auto run = drive("insecure", options);
        ASSERT_EQ(run.exitCode, 0) << run.errors << "\n" << logText();
        const auto seen = report(run);
        ASSERT_TRUE(seen.is_object()) << run.output;
        EXPECT_EQ(seen.at("mode"), tlsOff ? "off" : "optional");
        EXPECT_EQ(countMessages("Refused browser request"), 0u) << logText();
    }
};

TEST_F(ControlPageOverPlainHttp, SaysThePasswordWouldTravelUnencryptedAndWhereHttpsIs) {
    checkTheLine(false);
}

TEST_F(ControlPageOverPlainHttp, SaysNothingOfItWhenTheDaemonsTlsIsOff) {
    checkTheLine(true);
}

} // namespace
