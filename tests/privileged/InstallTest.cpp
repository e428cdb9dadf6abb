// Installing and removing the daemon through the helper, with a fake systemctl.
#include "PrivilegedTestSupport.hpp"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

const std::string unit = "io.orvane.orvane-server.service";
const std::string show = "show --property=LoadState --property=ActiveState " + unit;
const fs::path installDirectory = "/usr/local/libexec/orvane-server";
const fs::path installedUnit = fs::path("/etc/systemd/system") / unit;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A copy of the built bundle in the scratch directory, to take items away from.
fs::path copyOfBuiltBundle(const HelperNamespace& ns) {
    const fs::path copy = ns.scratch() / "bundle";
    fs::copy(builtBundle(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return copy;
}

// An install from an older version, with a file the new one does not have.
void placeOldInstall(const HelperNamespace& ns) {
    fs::create_directories(ns.inside(installDirectory / "Frameworks"));
    std::ofstream(ns.inside(installDirectory / "left-from-an-old-version")) << "old";
    std::ofstream(ns.inside(installDirectory / "orv-daemon")) << "old daemon";
    std::ofstream(ns.inside(installedUnit)) << "[Service]\nExecStart=/old\n";
}

class InstallTest : public PrivilegedHelperTest {
protected:
    fs::path payloadItem(const std::string& name) const {
        return builtBundle() / "Contents/Resources/ServerBinaries" / name;
    }

    void expectInstalledFromBuiltBundle() {
        for (const char* program : {"orv-daemon", "orv-helper"}) {
            const fs::path installed = ns->inside(installDirectory / program);
            EXPECT_TRUE(fs::is_regular_file(installed)) << program;
            EXPECT_EQ(permissions(installed), 0755) << program;
            EXPECT_EQ(readFile(installed), readFile(payloadItem(program))) << program;
        }
        const fs::path framework =
            ns->inside(installDirectory / "Frameworks/OrvaneShared.framework");
        EXPECT_EQ(permissions(framework), 0755);
        EXPECT_TRUE(fs::is_symlink(framework / "libOrvaneShared.so.2"))
            << "the library's version links stay links";
        const fs::path adapter = ns->inside(installDirectory / "MediaRemoteAdapter");
        EXPECT_EQ(permissions(adapter), 0755);
        for (const char* item : {"mediaremote-adapter.pl", "MediaRemoteAdapterTestClient",
                                 "MediaRemoteAdapter.framework/README"}) {
            EXPECT_TRUE(fs::is_regular_file(adapter / item)) << item;
        }
        EXPECT_EQ(permissions(adapter / "mediaremote-adapter.pl"), 0755) << "modes are kept";
        EXPECT_EQ(readFile(ns->inside(installedUnit)), readFile(payloadItem(unit)));
        EXPECT_TRUE(fs::is_directory(ns->inside("/var/log/orvane-server")));
        EXPECT_TRUE(fs::is_directory(ns->inside("/etc/orvane-server")));
    }
};

TEST_F(InstallTest, InstallsTheBuiltBundleAndLoadsTheUnitUnloadingAnOldDaemonFirst) {
    struct Case {
        const char* name;
        const char* loadState; // what systemd knows before the install; empty: show fails
        const char* activeState;
        bool oldInstall;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"not known to systemd",
         "not-found",
         "inactive",
         false,
         {show, "daemon-reload", "enable --now " + unit}},
        {"show fails", "", "", false, {show, "daemon-reload", "enable --now " + unit}},
        {"loaded, stopped",
         "loaded",
         "inactive",
         true,
         {show, "disable --now " + unit, "daemon-reload", "enable --now " + unit}},
        {"running",
         "loaded",
         "active",
         true,
         {show, "disable --now " + unit, "daemon-reload", "enable --now " + unit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshNamespace();
        if (*c.loadState == '\0') {
            ns->failSystemctl("show", "");
        } else {
            ns->setUnitState(c.loadState, c.activeState);
        }
        if (c.oldInstall) {
            placeOldInstall(*ns);
        }

        const auto installed = settings({"install", builtBundle().string()});
        EXPECT_EQ(installed.exitCode, 0) << installed.errorOutput;
        EXPECT_NE(installed.output.find("Installed the daemon"), std::string::npos)
            << installed.output;
        EXPECT_EQ(ns->systemctlCalls(), c.calls);
        expectInstalledFromBuiltBundle();
        EXPECT_FALSE(fs::exists(ns->inside(installDirectory / "left-from-an-old-version")));

        // The installed daemon runs from where it was copied to: it finds its library there.
        const auto help = ns->run({(installDirectory / "orv-daemon").string(), "--help"});
        EXPECT_EQ(help.exitCode, 0) << help.errorOutput;
    }
}

TEST_F(InstallTest, AMissingBundleItemFailsWithItsNameAndChangesNothing) {
    struct Case {
        std::vector<std::string> removed; // below the payload directory
        std::string name;
    };
    const std::vector<Case> cases{
        {{"orv-daemon"}, "orv-daemon"},
        {{"orv-helper"}, "orv-helper"},
        {{"Frameworks/OrvaneShared.framework"}, "OrvaneShared.framework"},
        {{unit}, unit},
        {{"MediaRemoteAdapter"}, "MediaRemoteAdapter"},
        {{"MediaRemoteAdapter", "orv-helper"}, "orv-helper"},
    };
    placeOldInstall(*ns);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ns->scratch() / "bundle");
        const fs::path bundle = copyOfBuiltBundle(*ns);
        for (const auto& item : c.removed) {
            fs::remove_all(bundle / "Contents/Resources/ServerBinaries" / item);
        }
        EXPECT_EQ(converse(installRequest(bundle.string())),
                  std::vector{errorReply(helperDomain, 10, "Missing bundled resource: " + c.name)});
        EXPECT_TRUE(ns->systemctlCalls().empty());
        EXPECT_EQ(readFile(ns->inside(installDirectory / "orv-daemon")), "old daemon");
        EXPECT_TRUE(fs::exists(ns->inside(installDirectory / "left-from-an-old-version")));
    }
    // The settings client says the same in words.
    const auto result = settings({"install", (ns->scratch() / "bundle").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errorOutput.find("Missing bundled resource: orv-helper"), std::string::npos)
        << result.errorOutput;
}

TEST_F(InstallTest, ASystemctlFailureGivesItsTrimmedErrorText) {
    struct Case {
        const char* command;
        std::string errorText;
        bool daemonKnown;
        std::string description;
        bool installed; // whether the files are in place afterwards
    };
    const std::vector<Case> cases{
        {"enable", "boom\n", false, "boom", true},
        {"enable", "", false, "", true},
        {"daemon-reload", "  Failed to reload daemon: Access denied\n\n", false,
         "Failed to reload daemon: Access denied", true},
        {"enable", "\xff\xfe broken\n", false, "systemctl failed", true},
        // The old daemon cannot be stopped: nothing is replaced and it keeps running.
        {"disable", "Unit is busy\n", true, "Unit is busy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.description);
        freshNamespace();
        placeOldInstall(*ns);
        if (c.daemonKnown) {
            ns->setUnitState("loaded", "active");
        }
        ns->failSystemctl(c.command, c.errorText);
        EXPECT_EQ(converse(installRequest(builtBundle().string())),
                  std::vector{errorReply(helperDomain, 30, c.description)});
        EXPECT_EQ(fs::exists(ns->inside(installDirectory / "left-from-an-old-version")),
                  !c.installed);
    }
}

TEST_F(InstallTest, OnlyAnAbsoluteBundlePathIsAccepted) {
    for (const std::string path : {"", "relative/bundle", "./bundle"}) {
        SCOPED_TRACE(path);
        const auto replies = converse(installRequest(path));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].at("error").at("code"), 1);
        EXPECT_EQ(replies[0].at("error").at("domain"), helperDomain);
    }
    EXPECT_TRUE(ns->systemctlCalls().empty());
    EXPECT_FALSE(fs::exists(ns->inside(installDirectory)));
}

TEST_F(InstallTest, AFileSystemFailureKeepsTheSystemsOwnDomainAndCode) {
    // The unit directory is read-only: copying the unit fails with EROFS.
    const auto readOnly = ns->run({"/bin/sh", "-c",
                                   "mount --bind /etc/systemd/system /etc/systemd/system && "
                                   "mount -o remount,bind,ro /etc/systemd/system"});
    ASSERT_EQ(readOnly.exitCode, 0) << readOnly.errorOutput;
    EXPECT_EQ(converse(installRequest(builtBundle().string())),
              std::vector{
                  errorReply("posix", EROFS, "Read-only file system: " + installedUnit.string())});
}

TEST_F(InstallTest, UninstallRemovesTheDaemonAndSucceedsAgainWithNothingToDo) {
    ASSERT_EQ(settings({"install", builtBundle().string()}).exitCode, 0);
    std::ofstream(ns->inside("/etc/orvane-server/api-auth.json")) << "{}";
    std::ofstream(ns->inside("/var/log/orvane-server/worker-20240101.log")) << "log";
    ns->clearSystemctlCalls();

    const auto first = settings({"uninstall"});
    EXPECT_EQ(first.exitCode, 0) << first.errorOutput;
    EXPECT_EQ(ns->systemctlCalls(),
              (std::vector<std::string>{show, "disable --now " + unit, "daemon-reload"}));
    EXPECT_FALSE(fs::exists(ns->inside(installDirectory)));
    EXPECT_FALSE(fs::exists(ns->inside(installedUnit)));
    EXPECT_TRUE(fs::exists(ns->inside("/etc/orvane-server/api-auth.json")));
    EXPECT_TRUE(fs::exists(ns->inside("/var/log/orvane-server/worker-20240101.log")));

    ns->clearSystemctlCalls();
    const auto second = settings({"uninstall"});
    EXPECT_EQ(second.exitCode, 0) << second.errorOutput;
    EXPECT_EQ(ns->systemctlCalls(), std::vector<std::string>{show});
}

} // namespace
} // namespace orv::test
