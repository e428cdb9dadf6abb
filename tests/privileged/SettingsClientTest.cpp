// orvane-settings as a person uses it: status of an installed, running daemon, an install from
// a path that is not there, and a password written into a directory of one's own.
#include "PrivilegedTestSupport.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/PasswordHasher.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The line of the status report that starts with `label`, without the label.
std::string reportLine(const std::string& report, const std::string& label) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(label)) {
            const auto value = line.find_first_not_of(' ', label.size());
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return "(no line " + label + ")";
}

using SettingsClientTest = PrivilegedHelperTest;

TEST_F(SettingsClientTest, StatusReportsTheDaemonsPortUrlsVersionAdvertisingLogAndKeepAwake) {
    ASSERT_EQ(settings({"install", bundle().string()}).exitCode, 0);
    // systemd would start the daemon with its unit's Environment= and then the environment
    // file, whose port wins; the daemon here is started with what that gives.
    ns->setUnitEnvironment("ORV_PORT=9999 ORV_MDNS_DISABLED=1");
    std::ofstream(ns->inside("/etc/orvane-server/orv-daemon.env")) << "# test\nORV_PORT=8123\n";
    BackgroundProcess daemon(
        ns->insideCommand({"/usr/local/libexec/orvane-server/orv-daemon", "serve"}),
        ns->scratch() / "daemon-output.txt",
        {{"ORV_PORT", "8123"}, {"ORV_MDNS_DISABLED", "1"}, {"ORV_DRY_RUN", "1"}});
    auto status = [&](const std::map<std::string, std::string>& environment = {}) {
        const auto result = ns->run({"/usr/bin/orvane-settings", "status"}, "", environment);
        EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
        return result.output;
    };
    const auto started = Clock::now();
    std::string report = status();
    while (reportLine(report, "Version:").starts_with("unknown") && Clock::now() - started < 30s &&
           !daemon.exitStatus()) {
        std::this_thread::sleep_for(100ms);
        report = status();
    }
    EXPECT_EQ(reportLine(report, "Daemon:"), "installed in /usr/local/libexec/orvane-server");
    EXPECT_EQ(reportLine(report, "Version:"), "2.0.0 (the daemon answers on 127.0.0.1:8123)")
        << fileContent(ns->scratch() / "daemon-output.txt");
    EXPECT_EQ(reportLine(report, "Port:"), "8123 (/etc/orvane-server/orv-daemon.env)");
    EXPECT_EQ(reportLine(report, "URLs:"), "http://127.0.0.1:8123/") << "only loopback here";
    EXPECT_EQ(reportLine(report, "Advertised:"), "no (ORV_MDNS_DISABLED=1)");
    EXPECT_TRUE(reportLine(report, "Log:").starts_with("/var/log/orvane-server/worker-")) << report;
    EXPECT_EQ(reportLine(report, "Keep-awake:"), "off");
    // The daemon made its machine CA at its first start; the code is its key's.
    EXPECT_EQ(reportLine(report, "TLS:"), "optional: HTTPS and plain HTTP on the same port");
    const auto fingerprint = reportLine(report, "Fingerprint:");
    EXPECT_TRUE(fingerprint.size() > 19 && fingerprint[4] == '-' && fingerprint[9] == '-' &&
                fingerprint[14] == '-' &&
                fingerprint.substr(19).starts_with(" (the machine CA's key; tlsfp "))
        << fingerprint;
    EXPECT_TRUE(reportLine(report, "Certificate:").starts_with("valid until 20")) << report;

    // With a password, what it guards is read only with ORVANE_PASSWORD.
    ASSERT_EQ(settings({"set-password", "--stdin"}, "correct horse\n").exitCode, 0);
    const auto set = Clock::now();
    while (!reportLine(report = status(), "Keep-awake:").starts_with("unknown: a password") &&
           Clock::now() - set < 5s) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(reportLine(report, "Keep-awake:"),
              "unknown: a password protects the control API (set ORVANE_PASSWORD to read it)");
    EXPECT_EQ(reportLine(report, "Password:"), "set: control requests need the password");
    EXPECT_EQ(reportLine(status({{"ORVANE_PASSWORD", "correct horse"}}), "Keep-awake:"), "off");
    EXPECT_EQ(reportLine(status({{"ORVANE_PASSWORD", "wrong horse"}}), "Keep-awake:"),
              "unknown: the daemon refused the password in ORVANE_PASSWORD");

    // A port that is not one keeps the default, and says so.
    std::ofstream(ns->inside("/etc/orvane-server/orv-daemon.env")) << "ORV_PORT=99999\n";
    EXPECT_EQ(reportLine(status(), "Port:"), "5154 (the default); ORV_PORT=99999 is not a port");
}

TEST_F(SettingsClientTest, InstallFromAPathThatIsNotThereSaysSo) {
    const auto result = settings({"install", "/nonexistent"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errorOutput,
              "orvane-settings: install failed: the bundle path /nonexistent does not exist\n");
    // The helper says the same to a client that does not look first.
    EXPECT_EQ(converse(installRequest("/nonexistent/bundle")),
              std::vector{errorReply(helperDomain, 10,
                                     "The bundle path does not exist: /nonexistent/bundle")});
    EXPECT_TRUE(ns->systemctlCalls().empty());

    // A path through a symbolic link reaches the helper as the real path, which it accepts.
    fs::create_symlink(bundle(), ns->inside("/run/bundle-link"));
    const auto linked = settings({"install", "/run/bundle-link"});
    EXPECT_EQ(linked.exitCode, 0) << linked.errorOutput;
}

// set-password and clear-password --config-dir write the password file into a directory of
// the user's own for a daemon started with ORV_CONFIG_DIR there (`make run`), without the
// privileged helper: atomically, readable by the user alone, and never into somebody else's
// directory.
TEST_F(SettingsClientTest, APasswordFileGoesIntoADirectoryOfOnesOwnWithoutTheHelper) {
    settings({"--version"}); // puts the settings client in place
    ::kill(ns->helper()->pid(), SIGTERM);
    const auto deadline = Clock::now() + 30s;
    while (!ns->helper()->exitStatus() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ns->helper()->exitStatus().has_value()) << "no helper to ask from here on";

    const fs::path home = "/run/home";
    fs::create_directories(ns->inside(home / "config"));
    fs::create_directories(ns->inside(home / "root-owned"));
    ASSERT_EQ(::chown(ns->inside(home).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(ns->inside(home / "config").c_str(), 65534, 65534), 0);
    auto asUser = [&](const std::vector<std::string>& arguments, const std::string& input = {}) {
        std::vector<std::string> command{
            "/usr/bin/setpriv",        "--reuid=65534", "--regid=65534", "--clear-groups", "--",
            "/usr/bin/orvane-settings"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ns->run(command, input);
    };

    for (const fs::path& directory : {home / "config", home / "made" / "for" / "me"}) {
        SCOPED_TRACE(directory);
        const auto set = asUser({"set-password", "--stdin", "--config-dir", directory.string()},
                                "correct horse\n");
        ASSERT_EQ(set.exitCode, 0) << set.errorOutput;
        EXPECT_NE(set.output.find((directory / "api-auth.json").string()), std::string::npos)
            << set.output;
        const fs::path file = ns->inside(directory / "api-auth.json");
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        const auto record = APIJSON::decoder().decode<ApiAuthConfig>(fileContent(file));
        ASSERT_TRUE(record) << fileContent(file);
        EXPECT_TRUE(
            PasswordHasher::verify("correct horse", record->passwordHash, record->passwordSalt));
        EXPECT_EQ(
            std::distance(fs::directory_iterator(ns->inside(directory)), fs::directory_iterator{}),
            1)
            << "no temporary file is left";

        ASSERT_EQ(asUser({"clear-password", "--config-dir", directory.string()}).exitCode, 0);
        EXPECT_EQ(fileContent(file),
                  R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})");
    }

    // Somebody else's directory is refused before a password is even asked for.
    const auto refused =
        asUser({"set-password", "--stdin", "--config-dir", (home / "root-owned").string()},
               "correct horse\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.errorOutput.find("belongs to uid 0, not to you"), std::string::npos)
        << refused.errorOutput;
    EXPECT_FALSE(fs::exists(ns->inside(home / "root-owned" / "api-auth.json")));
    // Without --config-dir the helper is needed, and it is gone.
    EXPECT_EQ(asUser({"clear-password"}).exitCode, 3);
}

} // namespace
} // namespace orv::test
