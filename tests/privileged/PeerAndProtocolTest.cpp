// Who the helper answers, and how it treats lines that are not valid requests.
#include "PrivilegedTestSupport.hpp"

#include <grp.h>
#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

using PeerAndProtocolTest = PrivilegedHelperTest;

TEST_F(PeerAndProtocolTest, AnswersOnlyAdministratorsRunningTheSettingsClient) {
    const group* admin = ::getgrnam(ORV_ADMIN_GROUP);
    useBareClient();
    // Let anybody reach the socket, so that the helper's own check is what decides.
    ASSERT_EQ(::chmod(ns->inside(socketPath).c_str(), 0666), 0);

    struct Case {
        std::string name;
        std::vector<std::string> command; // the client and how it is started
        bool answered;
    };
    std::vector<Case> cases{
        {"root running the settings client", {"/usr/bin/orvane-settings", socketPath}, true},
        {"root running another program", {builtTestClient().string(), socketPath}, false},
        {"a user outside the admin group running the settings client",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
          "/usr/bin/orvane-settings", socketPath},
         false},
    };
    if (admin != nullptr) {
        const std::string gid = std::to_string(admin->gr_gid);
        cases.push_back({"a member of the admin group running the settings client",
                         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=" + gid,
                          "--", "/usr/bin/orvane-settings", socketPath},
                         true});
        std::string manyGroups;
        for (int g = 2000; g < 2100; ++g) {
            manyGroups += std::to_string(g) + ",";
        }
        cases.push_back(
            {"a member of a hundred groups, the admin group last",
             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=" + manyGroups + gid,
              "--", "/usr/bin/orvane-settings", socketPath},
             true});
        cases.push_back({"a member of the admin group running another program",
                         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=" + gid,
                          "--", builtTestClient().string(), socketPath},
                         false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns->clearSystemctlCalls();
        const auto result = ns->run(c.command, uninstallRequest);
        EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
        if (c.answered) {
            EXPECT_EQ(parseReplies(result.output), std::vector{okReply()});
            EXPECT_FALSE(ns->systemctlCalls().empty());
        } else {
            EXPECT_EQ(result.output, "") << "a refused peer gets no reply at all";
            EXPECT_TRUE(ns->systemctlCalls().empty()) << "and nothing is done for it";
        }
    }
}

TEST_F(PeerAndProtocolTest, EveryLineGetsOneReplyAndBadLinesDoNotEndTheConversation) {
    struct Case {
        std::string line;
        std::string description; // of the invalidRequest reply; empty: the line succeeds
    };
    const std::vector<Case> cases{
        {"hello", "Invalid request: not JSON (syntax error)"},
        {"", "Invalid request: not JSON (incomplete JSON)"},
        {"{\"operation\":\"uninstallService\"", "Invalid request: not JSON (incomplete JSON)"},
        {"[\"uninstallService\"]", "Invalid request: not a JSON object"},
        {"{\"operation\":42}", "Invalid request: \"operation\" must be a string"},
        {"{\"operation\":\"reboot\"}", "Unknown operation: reboot"},
        {"{\"operation\":\"installService\"}",
         "Invalid request: \"appBundlePath\" must be a string"},
        {"{\"operation\":\"saveApiAuth\",\"jsonData\":\"a b\"}",
         "Invalid request: \"jsonData\" is not valid base64"},
        // A repeated member: the last one counts, as everywhere the system reads JSON.
        {"{\"operation\":\"uninstallService\",\"operation\":\"installService\"}",
         "Invalid request: \"appBundlePath\" must be a string"},
        {"{\"operation\":\"uninstallService\",\"unknown\":[1,{}]}", ""},
        {"  {\"operation\":\"uninstallService\"}\r", ""},
    };
    std::string requests;
    std::vector<boost::json::object> expected;
    for (const auto& c : cases) {
        requests += c.line + "\n";
        expected.push_back(c.description.empty() ? okReply()
                                                 : errorReply(helperDomain, 40, c.description));
    }
    // A last request without a line feed is still answered when the client ends its stream.
    requests += "{\"operation\":\"uninstallService\"}";
    expected.push_back(okReply());
    EXPECT_EQ(converse(requests), expected);
}

TEST_F(PeerAndProtocolTest, AnOverLongLineClosesOnlyItsConnection) {
    const std::string overLong =
        uninstallRequest + std::string(70 * 1024, 'x') + "\n" + uninstallRequest;
    EXPECT_EQ(converse(overLong), std::vector{okReply()})
        << "the request before the long line is answered, nothing after it";
    EXPECT_EQ(converse(uninstallRequest), std::vector{okReply()});
    EXPECT_FALSE(ns->helper()->exitStatus().has_value());
}

TEST(PrivilegedHelperSocket, OwnSocketIsRootsAndTheAdminGroupsAndASystemdSocketIsUsedAsPassed) {
    if (auto reason = HelperNamespace::unavailableReason()) {
        GTEST_SKIP() << *reason;
    }
    {
        HelperNamespace ns;
        ns.startHelper();
        struct stat status {};
        ASSERT_EQ(::stat(ns.inside(socketPath).c_str(), &status), 0);
        const group* admin = ::getgrnam(ORV_ADMIN_GROUP);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0660u);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, admin != nullptr ? admin->gr_gid : 0u);

        // Ended by SIGTERM, it removes the socket it made.
        ::kill(ns.helper()->pid(), SIGTERM);
        for (int i = 0; i < 2000 && !ns.helper()->exitStatus(); ++i) {
            ::usleep(10'000);
        }
        EXPECT_EQ(ns.helper()->exitStatus(), 0);
        EXPECT_FALSE(fs::exists(ns.inside(socketPath)));
    }
    {
        HelperNamespace ns;
        ns.startHelperWithPassedSocket("/run/passed.sock");
        ns.placeSettingsClient(builtTestClient());
        const auto result =
            ns.run({"/usr/bin/orvane-settings", "/run/passed.sock"}, uninstallRequest);
        EXPECT_EQ(parseReplies(result.output), std::vector{okReply()});
        EXPECT_FALSE(fs::exists(ns.inside(socketPath))) << "no socket of its own";
    }
}

} // namespace
} // namespace orv::test
