#include "OrvaneShared/Constants.hpp"

#include "FileContents.hpp"
#include "ScopedEnvironment.hpp"
#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnvironment;
using test::TemporaryDirectory;

TEST(Constants, ProductNamesAndLabels) {
    EXPECT_EQ(AppConstants::port, 5154);
    EXPECT_EQ(AppConstants::version, "2.0.0");
    EXPECT_EQ(AppConstants::mdnsServiceType, "_orv._tcp");
    EXPECT_EQ(AppConstants::mdnsServiceName, "Orvane Server");

    // Every label shares the maker's reverse-DNS prefix; the privileged helper (which keeps its
    // own copies) must use the same texts.
    const std::string prefix = "io.orvane.";
    EXPECT_EQ(LaunchdIdentifiers::daemonLabel, prefix + "orvane-server");
    EXPECT_EQ(PrivilegedHelperIdentifiers::machServiceName,
              prefix + "orvane.server.privileged-helper");
    EXPECT_EQ(PrivilegedHelperIdentifiers::label, PrivilegedHelperIdentifiers::machServiceName);

    EXPECT_EQ(LaunchdIdentifiers::daemonPlistName,
              std::string(LaunchdIdentifiers::daemonLabel) + ".plist");
    EXPECT_EQ(PrivilegedHelperIdentifiers::launchDaemonPlistName,
              std::string(PrivilegedHelperIdentifiers::machServiceName) + ".plist");
    EXPECT_EQ(AppBundleResources::launchDaemonPlistName, LaunchdIdentifiers::daemonPlistName);
    EXPECT_EQ(AppBundleResources::serverBinariesDirectory, "ServerBinaries");

    EXPECT_EQ(LaunchdIdentifiers::daemonBinaryName, "orv-daemon");
    EXPECT_EQ(LaunchdIdentifiers::helperBinaryName, "orv-helper");
    EXPECT_EQ(LaunchdIdentifiers::privilegedHelperToolsDirectory, "/Library/PrivilegedHelperTools");
}

TEST(Constants, MacOSLayoutKeepsTheDocumentedLocations) {
    EXPECT_EQ(macOSLayout.appSupportDirectory, "/Library/Application Support/Orvane Server");
    EXPECT_EQ(macOSLayout.logsDirectory, "/Library/Logs/Orvane Server");
    EXPECT_EQ(macOSLayout.installDirectory, "/usr/local/libexec/orvane-server");
    EXPECT_EQ(macOSLayout.launchDaemonsDirectory, "/Library/LaunchDaemons");

    ScopedEnvironment unset("ORV_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(Paths::apiAuthFile(macOSLayout),
              "/Library/Application Support/Orvane Server/api-auth.json");
    EXPECT_EQ(Paths::userSettingsFile(macOSLayout, "/Users/alice"),
              "/Users/alice/Library/Application Support/Orvane Server/user-settings.json");
}

TEST(Constants, LinuxLayoutIsTheBuiltOne) {
    EXPECT_EQ(linuxLayout.appSupportDirectory, "/etc/orvane-server");
    EXPECT_EQ(linuxLayout.logsDirectory, "/var/log/orvane-server");
    EXPECT_EQ(linuxLayout.installDirectory, "/usr/local/libexec/orvane-server");
    EXPECT_EQ(linuxLayout.launchDaemonsDirectory, "/etc/systemd/system");

    ScopedEnvironment unset("ORV_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(Paths::appSupportDirectory(), "/etc/orvane-server");
    EXPECT_EQ(Paths::configDirectory(), "/etc/orvane-server");
    EXPECT_EQ(Paths::logsDirectory(), "/var/log/orvane-server");
    EXPECT_EQ(Paths::apiAuthFile(), "/etc/orvane-server/api-auth.json");
    EXPECT_EQ(LaunchdIdentifiers::installDirectory, "/usr/local/libexec/orvane-server");
    EXPECT_EQ(LaunchdIdentifiers::launchDaemonsDirectory, "/etc/systemd/system");
}

TEST(Paths, UserSettingsLieUnderTheGivenHome) {
    struct Case {
        const Layout* layout;
        fs::path home;
        fs::path directory;
    };
    const std::vector<Case> cases = {
        {&linuxLayout, "/home/alice", "/home/alice/.config/orvane-server"},
        {&linuxLayout, "/home/alice/", "/home/alice/.config/orvane-server"},
        {&linuxLayout, "/root", "/root/.config/orvane-server"},
        {&macOSLayout, "/Users/bob", "/Users/bob/Library/Application Support/Orvane Server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home.string());
        EXPECT_EQ(Paths::userSettingsDirectory(*c.layout, c.home), c.directory);
        EXPECT_EQ(Paths::userSettingsFile(*c.layout, c.home), c.directory / "user-settings.json");
    }
    EXPECT_EQ(Paths::userSettingsFile("/home/carol"),
              "/home/carol/.config/orvane-server/user-settings.json");
}

TEST(Paths, ConfigDirectoryFollowsTheEnvironmentOnEveryUse) {
    struct Case {
        std::optional<std::string> value;
        std::string linuxAuthFile;
        std::string macOSAuthFile;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "/etc/orvane-server/api-auth.json",
         "/Library/Application Support/Orvane Server/api-auth.json"},
        {"", "/etc/orvane-server/api-auth.json",
         "/Library/Application Support/Orvane Server/api-auth.json"},
        {"/tmp/orv-config", "/tmp/orv-config/api-auth.json", "/tmp/orv-config/api-auth.json"},
        {"/tmp/orv-config/", "/tmp/orv-config/api-auth.json", "/tmp/orv-config/api-auth.json"},
        // Taken as it is: relative to the working directory, no trimming, no tilde expansion.
        {"relative/dir", "relative/dir/api-auth.json", "relative/dir/api-auth.json"},
        {" spaced ", " spaced /api-auth.json", " spaced /api-auth.json"},
        {"~/conf", "~/conf/api-auth.json", "~/conf/api-auth.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnvironment environment("ORV_CONFIG_DIR", c.value);
        EXPECT_EQ(Paths::apiAuthFile().string(), c.linuxAuthFile);
        EXPECT_EQ(Paths::apiAuthFile(macOSLayout).string(), c.macOSAuthFile);
        // The variable moves only the configuration, never the logs or the built-in default.
        EXPECT_EQ(Paths::logsDirectory(), "/var/log/orvane-server");
        EXPECT_EQ(Paths::appSupportDirectory(), "/etc/orvane-server");
    }
}

TEST(Paths, TlsDirectoriesFollowTheStateAndConfigurationDirectories) {
    struct Case {
        std::optional<std::string> state;
        std::optional<std::string> config;
        std::string machine;
        std::string administrator;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "/var/lib/orvane-server/tls", "/etc/orvane-server/tls"},
        {"", "", "/var/lib/orvane-server/tls", "/etc/orvane-server/tls"},
        {"/tmp/orv-state", "/tmp/orv-config", "/tmp/orv-state/tls", "/tmp/orv-config/tls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.value_or("<unset>"));
        ScopedEnvironment state("ORV_STATE_DIR", c.state);
        ScopedEnvironment config("ORV_CONFIG_DIR", c.config);
        EXPECT_EQ(Paths::machineTlsDirectory().string(), c.machine);
        EXPECT_EQ(Paths::administratorTlsDirectory().string(), c.administrator);
        // The state directory moves nothing else.
        EXPECT_EQ(Paths::logsDirectory(), "/var/log/orvane-server");
    }
    ScopedEnvironment state("ORV_STATE_DIR", std::nullopt);
    EXPECT_EQ(Paths::machineTlsDirectory(macOSLayout), "/var/db/orvane-server/tls");
}

TEST(Paths, WorkerLogFileUsesTheLocalDateAtTheMomentOfTheCall) {
    struct Case {
        const char* zone; // POSIX zone strings need no zone database
        int utcYear, utcMonth, utcDay, utcHour, utcMinute, utcSecond;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"UTC0", 2026, 3, 5, 23, 59, 59, "worker-20260305.log"},
        {"UTC0", 2026, 3, 6, 0, 0, 0, "worker-20260306.log"},
        {"XST-3", 2026, 3, 5, 20, 59, 59, "worker-20260305.log"},
        {"XST-3", 2026, 3, 5, 21, 0, 0, "worker-20260306.log"},
        {"YST+5", 2026, 3, 6, 4, 59, 59, "worker-20260305.log"},
        {"YST+5", 2026, 3, 6, 5, 0, 0, "worker-20260306.log"},
        {"XST-3", 2026, 12, 31, 21, 0, 0, "worker-20270101.log"},
        {"UTC0", 1999, 1, 2, 3, 4, 5, "worker-19990102.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " -> " + c.expected);
        ScopedEnvironment zone("TZ", std::string(c.zone));
        std::tm fields{};
        fields.tm_year = c.utcYear - 1900;
        fields.tm_mon = c.utcMonth - 1;
        fields.tm_mday = c.utcDay;
        fields.tm_hour = c.utcHour;
        fields.tm_min = c.utcMinute;
        fields.tm_sec = c.utcSecond;
        const auto time = std::chrono::system_clock::from_time_t(::timegm(&fields));
        // No tzset here: the computation itself must notice the changed zone.
        EXPECT_EQ(Paths::workerLogFile(time), fs::path("/var/log/orvane-server") / c.expected);
        EXPECT_EQ(Paths::workerLogFile("/tmp/logs", time), fs::path("/tmp/logs") / c.expected);
    }
}

TEST(Paths, EnsureDirectoriesTriesBothAndReportsFailure) {
    struct Case {
        std::string name;
        bool blockConfig;
        bool blockLogs;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"both created", false, false, true},
        {"configuration blocked", true, false, false},
        {"logs blocked", false, true, false},
        {"both blocked", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temp;
        // A regular file where a parent directory should be blocks creation, even for root.
        test::writeFile(temp / "file", "");
        const fs::path config = (c.blockConfig ? temp / "file" : temp.path()) / "a/config";
        const fs::path logs = (c.blockLogs ? temp / "file" : temp.path()) / "b/logs";

        EXPECT_EQ(Paths::ensureDirectoriesExist(config, logs), c.expected);
        EXPECT_EQ(fs::is_directory(config), !c.blockConfig);
        EXPECT_EQ(fs::is_directory(logs), !c.blockLogs);
        // Existing directories count as success.
        if (c.expected) {
            EXPECT_TRUE(Paths::ensureDirectoriesExist(config, logs));
        }
    }
}

TEST(Paths, EnsureDirectoriesFailsWhenAFileStandsAtTheDirectoryPath) {
    TemporaryDirectory temp;
    test::writeFile(temp / "config", "not a directory");
    EXPECT_FALSE(Paths::ensureDirectoriesExist(temp / "config", temp / "logs"));
    EXPECT_TRUE(fs::is_directory(temp / "logs"));
    EXPECT_EQ(test::readFile(temp / "config"), "not a directory");
}

} // namespace
} // namespace orv
