// Paired devices over real sockets: pairing with the password (POST /control/tokens), requests
// on the token alone, what a token may not do, revocation, the file as the truth, and a flood of
// wrong passwords that never touches a paired device.
#include "ControlTestSupport.hpp"
#include "TemporaryDirectory.hpp"
#include "TestServer.hpp"

#include "core/ApplicationAuth.hpp"
#include "core/DerivationPool.hpp"
#include "core/DeviceTokenRoutes.hpp"
#include "core/DeviceTokens.hpp"
#include "core/LoginThrottle.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "platform/ServicesLoop.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/DeviceTokenFile.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;
using http::Status;

const std::string password = "open sesame 42";

HeaderList bearer(const std::string& credential) {
    return {{"Authorization", "Bearer " + credential}};
}

std::string nameBody(const std::string& name) {
    return boost::json::serialize(boost::json::object{{"name", name}});
}

class DeviceTokensTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<ApiAuthConfigStore>([](std::string_view) {});
        tokens = std::make_shared<DeviceTokens>(log.logger, loop, configDir.path());
        pool = std::make_shared<DerivationPool>(1, 256);
        throttle = std::make_shared<LoginThrottle>([](std::string_view) {});
        server.app.storage().set<ApiAuthConfigStoreKey>(store);
        server.app.storage().set<DeviceTokensKey>(tokens);
        server.app.storage().set<DerivationPoolKey>(pool);
        server.app.storage().set<LoginThrottleKey>(throttle);
        server.app.storage().set<DaemonLogKey>(log.logger);
        server.app.middleware().use<ControlAuthMiddleware>();
        server.app.middleware().use<NotFoundMiddleware>();
        server.app.post("/control/lock", [this](Request&) {
            ++handled;
            return Response::json(Status::ok, StatusResponse(true));
        });
        registerDeviceTokenRoutes(server.app, tokens, store, log.logger);
        server.start();
    }
    void TearDown() override { server.stop(); }

    void protect() {
        auto saved = store->save(true, password, configDir.path() / "api-auth.json");
        ASSERT_TRUE(saved.has_value()) << saved.error().message();
    }

    // Pairs a device with the password; its token.
    std::string pair(const std::string& name) {
        const auto answer =
            server.client().request("POST", "/control/tokens", bearer(password), nameBody(name));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        if (answer.status != 200)
            return {};
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        const auto json = answer.json();
        EXPECT_EQ(json.at("status"), true);
        EXPECT_EQ(json.at("name"), name.c_str());
        return std::string(json.at("token").as_string());
    }

    unsigned lockWith(const std::string& credential, std::string_view from = "127.0.0.1") {
        return server.clientFrom(from).request("POST", "/control/lock", bearer(credential)).status;
    }

    fs::path tokenFile() const { return configDir.path() / "device-tokens.json"; }

    // Whether a line with this beginning and end was logged.
    bool logged(const std::string& start, const std::string& end) const {
        for (const auto& line : log.messages()) {
            if (line.starts_with(start) && line.ends_with(end))
                return true;
        }
        return false;
    }

    TemporaryDirectory configDir;
    TestLog log;
    platform::ServicesLoop loop{"token-test"};
    std::shared_ptr<ApiAuthConfigStore> store;
    std::shared_ptr<DeviceTokens> tokens;
    std::shared_ptr<DerivationPool> pool;
    std::shared_ptr<LoginThrottle> throttle;
    std::atomic<int> handled{0};
    TestServer server;
};

TEST_F(DeviceTokensTest, APairedDeviceDrivesOnItsTokenAlone) {
    protect();
    const std::string token = pair("alice@laptop");
    ASSERT_TRUE(token.starts_with("orvt_")) << token;
    EXPECT_EQ(token.size(), 48u);
    EXPECT_TRUE(logged("Paired device 'alice@laptop' from [IPv4]127.0.0.1:", ""));

    const auto derivationsBefore = pool->derivations();
    EXPECT_EQ(lockWith(token), 200u);
    // Where the password may stand, so may the token.
    EXPECT_EQ(server.client().request("POST", "/control/lock", {{"X-ORV-Password", token}}).status,
              200u);
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(pool->derivations(), derivationsBefore) << "a token costs no key derivation";

    // What the daemon keeps: the hash, the name and times, readable by root alone.
    const std::string kept = readFile(tokenFile());
    EXPECT_EQ(kept.find(token), std::string::npos);
    EXPECT_EQ(kept.find(token.substr(5)), std::string::npos);
    EXPECT_NE(kept.find(deviceTokenHash(token)), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // No line of the log shows it.
    for (const auto& line : log.messages())
        EXPECT_EQ(line.find(token.substr(5, 20)), std::string::npos) << line;
}

TEST_F(DeviceTokensTest, WhatATokenMayNotDo) {
    protect();
    const std::string token = pair("alice@laptop");
    const std::string unknown = "orvt_" + std::string(42, 'A') + "A";

    struct Case {
        const char* name;
        std::string path;
        HeaderList headers;
        std::optional<std::string> body;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {"a token cannot make another", "/control/tokens", bearer(token), nameBody("mallory"), 403,
         "Pairing a device takes the password, not a device token"},
        {"an unknown token", "/control/lock", bearer(unknown), std::nullopt, 401, "Unauthorized"},
        {"a token cut short", "/control/lock", bearer(token.substr(0, 47)), std::nullopt, 401,
         "Unauthorized"},
        {"a wrong password cannot pair", "/control/tokens", bearer("guess"), nameBody("mallory"),
         401, "Unauthorized"},
        {"no name", "/control/tokens", bearer(password), std::string("{}"), 400, "Invalid name"},
        {"not JSON", "/control/tokens", bearer(password), std::string("name=x"), 400,
         "Invalid name"},
        // The name twice (one to show, one to record), or a key it does not know.
        {"a name given twice", "/control/tokens", bearer(password),
         std::string(R"({"name":"alice","name":"mallory"})"), 400, "Invalid name"},
        {"a key of its own", "/control/tokens", bearer(password),
         std::string(R"({"name":"mallory","admin":true})"), 400, "Invalid name"},
        {"a name too long", "/control/tokens", bearer(password), nameBody(std::string(65, 'n')),
         400, "Invalid name"},
        {"a name with an escape", "/control/tokens", bearer(password), nameBody("a\x1b[2Jb"), 400,
         "Invalid name"},
        {"a name that turns text around", "/control/tokens", bearer(password),
         nameBody("a\xe2\x80\xae"
                  "b"),
         400, "Invalid name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = server.client().request("POST", c.path, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", c.error}}));
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(logged("Refused /control/lock from [IPv4]127.0.0.1:", ": unknown device token"));
    EXPECT_EQ(tokens->size(), 1u) << "nothing was paired by the refused requests";
}

TEST_F(DeviceTokensTest, NothingToPairWithWhileTheApiIsOpen) {
    const auto answer =
        server.client().request("POST", "/control/tokens", {}, nameBody("alice@laptop"));
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.json(),
              (boost::json::value{{"status", false}, {"error", "No password is set"}}));
    EXPECT_FALSE(fs::exists(tokenFile()));
}

TEST_F(DeviceTokensTest, PairingAgainReplacesTheTokenAndRevokingEndsItAtOnce) {
    protect();
    const std::string first = pair("alice@laptop");
    const std::string second = pair("alice@laptop");
    const std::string other = pair("bob@phone");
    EXPECT_NE(first, second);
    EXPECT_EQ(lockWith(first), 401u);
    EXPECT_EQ(lockWith(second), 200u);
    EXPECT_EQ(lockWith(other), 200u);

    // Revoked by another program (the privileged helper, orvane-settings): refused from the
    // very next request on, without waiting for a reload.
    ASSERT_TRUE(DeviceTokenFile::modify(configDir.path(), [](auto& records) {
        return DeviceTokenRecords::revoke(records, "alice@laptop");
    }));
    EXPECT_EQ(lockWith(second), 401u);
    EXPECT_EQ(lockWith(other), 200u);

    // A password change ends them all.
    ASSERT_EQ(DeviceTokenFile::endAll(configDir.path()), 1u);
    EXPECT_EQ(lockWith(other), 401u);
}

TEST_F(DeviceTokensTest, AFileThatCannotBeReadRefusesEveryToken) {
    protect();
    const std::string token = pair("alice@laptop");
    const std::string good = readFile(tokenFile());
    std::ofstream(tokenFile(), std::ios::trunc) << "{\"tokens\":[{\"name\":1}]}";
    EXPECT_EQ(lockWith(token), 401u);
    EXPECT_TRUE(log.waitFor("Failed to read device-tokens.json; refusing every device token "
                            "until the file is fixed: " +
                            tokenFile().string() + ": a token lacks its name, hash or time"));
    // Pairing does not write over it either: what is in it stays for the owner to see.
    EXPECT_EQ(server.client()
                  .request("POST", "/control/tokens", bearer(password), nameBody("bob@phone"))
                  .status,
              500u);
    std::ofstream(tokenFile(), std::ios::trunc) << good;
    EXPECT_EQ(lockWith(token), 200u);
}

TEST_F(DeviceTokensTest, TheLastUseIsWrittenOnceAnHourNotOnEveryRequest) {
    protect();
    const std::string token = pair("alice@laptop");
    EXPECT_NE(readFile(tokenFile()).find("\"lastUsed\":null"), std::string::npos);
    EXPECT_EQ(lockWith(token), 200u);
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(tokenFile()).find("\"lastUsed\":\"20") != std::string::npos; },
        std::chrono::seconds(20)));
    struct stat before {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &before), 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lockWith(token), 200u);
    // Whatever the services loop had to do is done.
    loop.runAndWait([] {});
    struct stat after {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
}

TEST_F(DeviceTokensTest, NoMoreThanTheLimitArePaired) {
    protect();
    for (std::size_t i = 0; i < DeviceTokenRecords::maxTokens; ++i)
        ASSERT_FALSE(pair("device " + std::to_string(i)).empty());
    const auto answer =
        server.client().request("POST", "/control/tokens", bearer(password), nameBody("one more"));
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.json().at("error"), "Too many paired devices; revoke one first");
    // Pairing a known device again is no new one.
    EXPECT_FALSE(pair("device 7").empty());
}

// A wrong-password flood from many addresses keeps the derivations busy and gets its senders
// throttled; a paired device, even from one of those addresses, is served at once.
TEST_F(DeviceTokensTest, AFloodOfWrongPasswordsNeverDelaysAPairedDevice) {
    protect();
    const std::string token = pair("alice@laptop");
    std::vector<std::future<unsigned>> flood;
    for (int i = 0; i < 64; ++i) {
        flood.push_back(std::async(std::launch::async, [this, i] {
            auto client = server.clientFrom("127.0.2." + std::to_string(1 + i % 16));
            return client.request("POST", "/control/lock", {{"X-ORV-Password", "guess"}}).status;
        }));
    }
    // The flood's first address is throttled for passwords, not for its paired device.
    ASSERT_TRUE(waitUntil(
        [&] {
            return server.clientFrom("127.0.2.1")
                       .request("POST", "/control/lock", {{"X-ORV-Password", "guess"}})
                       .status == 429u;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lockWith(token, "127.0.2.1"), 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    for (auto& answer : flood) {
        const auto status = answer.get();
        EXPECT_TRUE(status == 401u || status == 429u || status == 503u) << status;
    }
}

} // namespace
} // namespace orv::test
