// The paired devices' tokens on the root side: `orvane-settings tokens` and `revoke NAME`
// through the privileged helper (the token file is root's alone), and a password change that
// ends them unless the owner keeps them; the same with --config-dir in a directory of one's own.
#include "PrivilegedTestSupport.hpp"
#include "SettingsClient.hpp"
#include "TemporaryDirectory.hpp"

#include <OrvaneShared/DeviceTokenFile.hpp>

#include <sstream>

#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;

const fs::path tokenFile = "/etc/orvane-server/device-tokens.json";
// "correct horse" hashed with the salt bytes 0..15.
const std::string protectedRecord =
    R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=",)"
    R"("passwordSalt":"AAECAwQFBgcICQoLDA0ODw=="})";

std::vector<DeviceTokenRecord> twoDevices() {
    return {
        {"alice@laptop", deviceTokenHash(makeDeviceToken()), "2030-01-02T03:04:05Z",
         "2030-01-03T00:00:00Z"},
        {"bob's phone", deviceTokenHash(makeDeviceToken()), "2030-01-04T00:00:00Z", std::nullopt}};
}

using PairedDevicesTest = PrivilegedHelperTest;

TEST_F(PairedDevicesTest, ListedAndRevokedThroughTheHelper) {
    const auto devices = twoDevices();
    fs::create_directories(ns->inside(tokenFile.parent_path()));
    std::ofstream(ns->inside(tokenFile)) << DeviceTokenRecords::encode(devices);

    const auto listed = settings({"tokens"});
    ASSERT_EQ(listed.exitCode, 0) << listed.errorOutput;
    EXPECT_EQ(listed.output, "NAME          PAIRED                LAST USED\n"
                             "alice@laptop  2030-01-02T03:04:05Z  2030-01-03T00:00:00Z\n"
                             "bob's phone   2030-01-04T00:00:00Z  never\n");
    // The list never carries what would let anybody try a token offline.
    useBareClient();
    const auto raw =
        ns->run({"/usr/bin/orvane-settings", socketPath}, "{\"operation\":\"listDeviceTokens\"}\n");
    EXPECT_EQ(raw.output.find(devices[0].hash), std::string::npos) << raw.output;
    const boost::json::object expected{
        {"ok", true},
        {"tokens",
         {{{"name", "alice@laptop"},
           {"created", "2030-01-02T03:04:05Z"},
           {"lastUsed", "2030-01-03T00:00:00Z"}},
          {{"name", "bob's phone"}, {"created", "2030-01-04T00:00:00Z"}, {"lastUsed", nullptr}}}}};
    EXPECT_EQ(parseReplies(raw.output), std::vector{expected});

    const auto revoked = settings({"revoke", "alice@laptop"});
    EXPECT_EQ(revoked.exitCode, 0) << revoked.errorOutput;
    EXPECT_EQ(revoked.output, "Revoked alice@laptop: that device must pair again.\n");
    const auto left = DeviceTokenFile::read(ns->inside(tokenFile));
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, std::vector<DeviceTokenRecord>{devices[1]});
    struct stat status {};
    ASSERT_EQ(::stat(ns->inside(tokenFile).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const auto unknown = settings({"revoke", "alice@laptop"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.errorOutput.find("No paired device is named alice@laptop"), std::string::npos)
        << unknown.errorOutput;

    // A file that is not a token file is said so, and left as it is.
    std::ofstream(ns->inside(tokenFile), std::ios::trunc) << "{\"tokens\":7}";
    const auto broken = settings({"tokens"});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.errorOutput.find("The device token file cannot be used: no list of tokens"),
              std::string::npos)
        << broken.errorOutput;
    EXPECT_EQ(settings({"revoke", "bob's phone"}).exitCode, 1);
    EXPECT_EQ(fileContent(ns->inside(tokenFile)), "{\"tokens\":7}");
}

TEST_F(PairedDevicesTest, ANewPasswordEndsThePairedDevicesUnlessTheyAreKept) {
    const auto devices = twoDevices();
    fs::create_directories(ns->inside(tokenFile.parent_path()));
    const auto placeTokens = [&] {
        std::ofstream(ns->inside(tokenFile), std::ios::trunc)
            << DeviceTokenRecords::encode(devices);
    };
    struct Case {
        const char* name;
        std::string request;
        std::vector<DeviceTokenRecord> left;
    };
    const Case cases[] = {
        {"a save ends them", saveRequest(protectedRecord), {}},
        {"kept on request",
         "{\"operation\":\"saveApiAuth\",\"jsonData\":\"" + base64(protectedRecord) +
             "\",\"keepDeviceTokens\":true}\n",
         devices},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeTokens();
        EXPECT_EQ(converse(c.request), std::vector{okReply()});
        EXPECT_EQ(DeviceTokenFile::read(ns->inside(tokenFile)), c.left);
    }
    // A refused record ends nothing.
    placeTokens();
    EXPECT_EQ(converse(saveRequest("{}")).front().at("ok"), false);
    EXPECT_EQ(DeviceTokenFile::read(ns->inside(tokenFile)), devices);

    // The same through the settings client.
    const auto set = settings({"set-password", "--stdin"}, "correct horse\n");
    ASSERT_EQ(set.exitCode, 0) << set.errorOutput;
    EXPECT_EQ(set.output, "Password set: control requests need it from now on; paired devices "
                          "must pair again (--keep-devices keeps them).\n");
    EXPECT_EQ(DeviceTokenFile::read(ns->inside(tokenFile)), std::vector<DeviceTokenRecord>{});
    placeTokens();
    const auto kept = settings({"set-password", "--stdin", "--keep-devices"}, "correct horse\n");
    ASSERT_EQ(kept.exitCode, 0) << kept.errorOutput;
    EXPECT_EQ(DeviceTokenFile::read(ns->inside(tokenFile)), devices);
    EXPECT_EQ(settings({"clear-password"}).exitCode, 0);
    EXPECT_EQ(DeviceTokenFile::read(ns->inside(tokenFile)), std::vector<DeviceTokenRecord>{});
}

// With --config-dir the settings client keeps the files of a directory of one's own itself,
// as `make run`'s daemon reads them.
TEST(PairedDevicesInOwnDirectory, ListRevokeAndEndWithoutTheHelper) {
    TemporaryDirectory directory;
    const auto devices = twoDevices();
    std::ofstream(directory.path() / "device-tokens.json") << DeviceTokenRecords::encode(devices);
    std::ostringstream out;
    std::ostringstream err;
    settings::SettingsClient client("/nonexistent/socket", out, err);
    const auto run = [&](const std::vector<std::string>& arguments) {
        out.str("");
        err.str("");
        auto command = settings::parseCommandLine(arguments);
        EXPECT_TRUE(command.has_value());
        return command ? client.run(*command) : -1;
    };
    const std::string dir = directory.path().string();

    EXPECT_EQ(run({"tokens", "--config-dir", dir}), 0) << err.str();
    EXPECT_NE(out.str().find("bob's phone   2030-01-04T00:00:00Z  never"), std::string::npos)
        << out.str();
    EXPECT_EQ(run({"revoke", "bob's phone", "--config-dir", dir}), 0) << err.str();
    EXPECT_EQ(run({"revoke", "bob's phone", "--config-dir", dir}), 1);
    EXPECT_EQ(err.str(), "orvane-settings: no paired device is named bob's phone\n");
    EXPECT_EQ(DeviceTokenFile::read(directory.path() / "device-tokens.json"),
              std::vector<DeviceTokenRecord>{devices[0]});
    EXPECT_EQ(run({"clear-password", "--config-dir", dir}), 0) << err.str();
    EXPECT_EQ(DeviceTokenFile::read(directory.path() / "device-tokens.json"),
              std::vector<DeviceTokenRecord>{});
    EXPECT_EQ(run({"tokens", "--config-dir", dir}), 0);
    EXPECT_EQ(out.str(), "No paired devices.\n");
}

} // namespace
} // namespace orv::test
