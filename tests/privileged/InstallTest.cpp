// Installing and removing the daemon through the helper, with a fake systemctl.
#include "PrivilegedTestSupport.hpp"

#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

const std::string unit = "io.orvane.orvane-server.service";
const std::string show = "show --property=LoadState --property=ActiveState " + unit;
const fs::path installDirectory = "/usr/local/libexec/orvane-server";
const fs::path installedUnit = fs::path("/etc/systemd/system") / unit;

mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A copy of the built bundle in the namespace, to take items away from or spoil; its path there.
fs::path copyOfBuiltBundle(const HelperNamespace& ns) {
    return ns.placeBundle(builtBundle(), "/run/bundles/copy");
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
            EXPECT_EQ(fileContent(installed), fileContent(payloadItem(program))) << program;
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
        EXPECT_EQ(fileContent(ns->inside(installedUnit)), fileContent(payloadItem(unit)));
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

        const auto installed = settings({"install", bundle().string()});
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
        const fs::path copy = copyOfBuiltBundle(*ns);
        for (const auto& item : c.removed) {
            fs::remove_all(ns->inside(copy / "Contents/Resources/ServerBinaries" / item));
        }
        EXPECT_EQ(converse(installRequest(copy.string())),
                  std::vector{errorReply(helperDomain, 10, "Missing bundled resource: " + c.name)});
        EXPECT_TRUE(ns->systemctlCalls().empty());
        EXPECT_EQ(fileContent(ns->inside(installDirectory / "orv-daemon")), "old daemon");
        EXPECT_TRUE(fs::exists(ns->inside(installDirectory / "left-from-an-old-version")));
    }
    // The settings client says the same in words.
    const auto result = settings({"install", "/run/bundles/copy"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errorOutput.find("Missing bundled resource: orv-helper"), std::string::npos)
        << result.errorOutput;
}

// What the root daemon will run must be root's alone: a bundle that anybody else owns or could
// change, anywhere from "/" down to its last file, or whose links lead out of it, is refused
// before anything changes.
TEST_F(InstallTest, AnUntrustedBundleIsRefusedWithItsPathAndChangesNothing) {
    const fs::path copy = "/run/bundles/copy";
    const fs::path payload = copy / "Contents/Resources/ServerBinaries";
    const fs::path adapter = payload / "MediaRemoteAdapter";
    const fs::path library = payload / "Frameworks/OrvaneShared.framework/libOrvaneShared.so.2";
    struct Case {
        std::string name;
        std::function<void(HelperNamespace&)> spoil; // on the copy of the built bundle
        fs::path refused;
        std::string reason;
        fs::path requested = "/run/bundles/copy";
    };
    auto replaceWithLink = [](const fs::path& path, const fs::path& target) {
        return [=](HelperNamespace& ns) {
            fs::remove_all(ns.inside(path));
            fs::create_symlink(target, ns.inside(path));
        };
    };
    auto chmodTo = [](const fs::path& path, mode_t mode) {
        return [=](HelperNamespace& ns) { ASSERT_EQ(::chmod(ns.inside(path).c_str(), mode), 0); };
    };
    auto chownTo = [](const fs::path& path, uid_t uid) {
        return
            [=](HelperNamespace& ns) { ASSERT_EQ(::lchown(ns.inside(path).c_str(), uid, -1), 0); };
    };
    const std::vector<Case> cases{
        {"a bundle owned by another user",
         [&](HelperNamespace& ns) {
             for (const auto& entry : fs::recursive_directory_iterator(ns.inside(copy))) {
                 ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
             }
             ASSERT_EQ(::lchown(ns.inside(copy).c_str(), 65534, 65534), 0);
         },
         copy, "owned by uid 65534, not by root"},
        {"one adapter file owned by another user",
         chownTo(adapter / "mediaremote-adapter.pl", 65534), adapter / "mediaremote-adapter.pl",
         "owned by uid 65534, not by root"},
        {"an absolute link out of the library",
         replaceWithLink(library, "/tmp/libOrvaneShared.so.2"), library,
         "a symbolic link to /tmp/libOrvaneShared.so.2, outside OrvaneShared.framework"},
        {"a relative link out of the library", replaceWithLink(library, "../../orv-daemon"),
         library, "a symbolic link to ../../orv-daemon, outside OrvaneShared.framework"},
        {"a link that leaves through another link",
         [&](HelperNamespace& ns) {
             fs::create_symlink(".", ns.inside(adapter / "here"));
             fs::create_symlink("here/../orv-helper", ns.inside(adapter / "escape"));
         },
         adapter / "escape", "a symbolic link to here/../orv-helper, outside MediaRemoteAdapter"},
        {"a link to nothing", replaceWithLink(library, "libOrvaneShared.so.9"), library,
         "a symbolic link to libOrvaneShared.so.9, which is not there"},
        {"a link to itself", replaceWithLink(adapter / "loop", "./loop"), adapter / "loop",
         "a symbolic link to ./loop, which is not there"},
        {"a file anybody may write", chmodTo(adapter / "mediaremote-adapter.pl", 0777),
         adapter / "mediaremote-adapter.pl", "writable by group or others"},
        {"a directory anybody may write", chmodTo(adapter, 0777), adapter,
         "writable by group or others"},
        {"a daemon its group may write", chmodTo(payload / "orv-daemon", 0775),
         payload / "orv-daemon", "writable by group or others"},
        {"a directory on the way its group may write", chmodTo(copy / "Contents", 0775),
         copy / "Contents", "writable by group or others"},
        {"a directory above the bundle anybody may write", chmodTo("/run/bundles", 01777),
         "/run/bundles", "writable by group or others"},
        {"an item that is a link to a good file",
         replaceWithLink(payload / "orv-helper", "/run/bundles/built/Contents/Resources/"
                                                 "ServerBinaries/orv-helper"),
         payload / "orv-helper", "a symbolic link"},
        {"a link on the way to an item",
         [&](HelperNamespace& ns) {
             fs::rename(ns.inside(payload / "Frameworks"), ns.inside(copy / "Frameworks"));
             fs::create_symlink("../../../Frameworks", ns.inside(payload / "Frameworks"));
         },
         payload / "Frameworks", "a symbolic link"},
        {"a link as the bundle's path",
         [&](HelperNamespace& ns) { fs::create_symlink("copy", ns.inside("/run/bundles/link")); },
         "/run/bundles/link", "a symbolic link", "/run/bundles/link"},
        {"a pipe in the adapter",
         [&](HelperNamespace& ns) {
             ASSERT_EQ(::mkfifo(ns.inside(adapter / "pipe").c_str(), 0644), 0);
         },
         adapter / "pipe", "not a regular file, directory or symbolic link"},
        {"a daemon that is a directory",
         [&](HelperNamespace& ns) {
             fs::remove(ns.inside(payload / "orv-daemon"));
             fs::create_directory(ns.inside(payload / "orv-daemon"));
         },
         payload / "orv-daemon", "not a regular file"},
    };
    placeOldInstall(*ns);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bundle(); // the good one stays beside the copy
        fs::remove_all(ns->inside("/run/bundles/link"));
        ::chmod(ns->inside("/run/bundles").c_str(), 0755);
        copyOfBuiltBundle(*ns);
        ASSERT_NO_FATAL_FAILURE(c.spoil(*ns));
        EXPECT_EQ(converse(installRequest(c.requested.string())),
                  std::vector{errorReply(helperDomain, 10,
                                         "Untrusted bundled resource: " + c.refused.string() +
                                             " (" + c.reason + ")")});
        EXPECT_TRUE(ns->systemctlCalls().empty());
        EXPECT_TRUE(fileContent(ns->inside(installDirectory / "orv-daemon")) == "old daemon");
        EXPECT_TRUE(fs::exists(ns->inside(installDirectory / "left-from-an-old-version")));
    }
}

// Whatever the bundle's files allow, the installed ones are written by root alone and carry no
// set-user-ID, set-group-ID or sticky bit; links inside the library stay links.
TEST_F(InstallTest, InstalledFilesCarryNoSetIdBitsAndNoWriteForOthers) {
    const fs::path copy = copyOfBuiltBundle(*ns);
    const fs::path adapter = copy / "Contents/Resources/ServerBinaries/MediaRemoteAdapter";
    ASSERT_EQ(::chmod(ns->inside(adapter / "MediaRemoteAdapterTestClient").c_str(), 06755), 0);
    ASSERT_EQ(::chmod(ns->inside(adapter / "MediaRemoteAdapter.framework").c_str(), 01755), 0);
    // Links that stay inside their directory, also by way of another link and "..", are fine.
    fs::create_symlink(".", ns->inside(adapter / "here"));
    fs::create_symlink("MediaRemoteAdapter.framework/../here/mediaremote-adapter.pl",
                       ns->inside(adapter / "script"));
    EXPECT_EQ(converse(installRequest(copy.string())), std::vector{okReply()});
    EXPECT_EQ(fs::read_symlink(ns->inside(installDirectory / "MediaRemoteAdapter/script")),
              "MediaRemoteAdapter.framework/../here/mediaremote-adapter.pl");

    EXPECT_EQ(permissions(ns->inside(installDirectory / "MediaRemoteAdapter" /
                                     "MediaRemoteAdapterTestClient")),
              0755);
    EXPECT_EQ(permissions(ns->inside(installDirectory / "MediaRemoteAdapter" /
                                     "MediaRemoteAdapter.framework")),
              0755);
    int entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ns->inside(installDirectory))) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u) << entry.path();
        if (!S_ISLNK(status.st_mode)) {
            EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX), 0u)
                << entry.path();
        }
        ++entries;
    }
    EXPECT_GE(entries, 9);
    EXPECT_EQ(permissions(ns->inside(installedUnit)), 0644);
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
        EXPECT_EQ(converse(installRequest(bundle().string())),
                  std::vector{errorReply(helperDomain, 30, c.description)});
        EXPECT_EQ(fs::exists(ns->inside(installDirectory / "left-from-an-old-version")),
                  !c.installed);
    }
}

TEST_F(InstallTest, OnlyAnAbsoluteBundlePathIsAccepted) {
    for (const std::string& path :
         {std::string(), std::string("relative/bundle"), std::string("./bundle"),
          std::string("/run/bundles/built\0/../../../tmp", 32)}) {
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
    EXPECT_EQ(converse(installRequest(bundle().string())),
              std::vector{
                  errorReply("posix", EROFS, "Read-only file system: " + installedUnit.string())});
}

TEST_F(InstallTest, UninstallRemovesTheDaemonAndSucceedsAgainWithNothingToDo) {
    ASSERT_EQ(settings({"install", bundle().string()}).exitCode, 0);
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
