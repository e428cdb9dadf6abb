// The browser rule in the daemon's chain, over real sockets: where it sits (before the password
// guard and its throttle), what a refusal looks like, and that nothing grants CORS.
#include "TemporaryDirectory.hpp"
#include "TestServer.hpp"

#include "core/ApplicationAuth.hpp"
#include "core/BrowserGuardMiddleware.hpp"
#include "core/DerivationPool.hpp"
#include "core/LoginThrottle.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace orv::test {
namespace {

using http::Request;
using http::Response;
using http::Status;

const std::string password = "open sesame";
constexpr std::uint16_t daemonPort = 5154;
const std::string dashboard = "http://dash.lan:8123";
const std::string browserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
                                 "Gecko) Chrome/120.0 Safari/537.36";

// One request with exactly these headers (Host included, or left out), its answer.
HttpAnswer ask(HttpTestClient& client, std::string_view method, std::string_view target,
               const HeaderList& headers, std::optional<std::string> body = std::nullopt) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n" + body.value_or("");
    client.sendRaw(text);
    return client.read(method == "HEAD");
}

bool grantsCors(const HttpAnswer& answer) {
    for (const auto& field : answer.headers)
        if (boost::beast::iequals(field.name_string().substr(0, 12), "access-contr"))
            return true;
    return false;
}

class BrowserGuard : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<ApiAuthConfigStore>([](std::string_view) {});
        pool = std::make_shared<DerivationPool>(2);
        throttle = std::make_shared<LoginThrottle>([](std::string_view) {});
        server.app.storage().set<ApiAuthConfigStoreKey>(store);
        server.app.storage().set<DerivationPoolKey>(pool);
        server.app.storage().set<LoginThrottleKey>(throttle);
        // The rule reads the port from the Host header: the test server's own port (chosen
        // by the system) does not matter to it.
        auto policy = std::make_shared<const BrowserRequestPolicy>(
            daemonPort, BrowserRequestPolicy::parseAllowedOrigins(dashboard).origins,
            [] { return std::vector<std::string>{"studio.local"}; });
        server.app.middleware().use<BrowserGuardMiddleware>(policy, [this](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        });
        server.app.middleware().use<ControlAuthMiddleware>();
        server.app.middleware().use<NotFoundMiddleware>();
        registerPublicRoutes(server.app);
        server.app.post("/control/lock", [this](Request&) {
            ++handled;
            return Response::json(Status::ok, StatusResponse(true));
        });
        server.app.get("/control/info", [this](Request&) {
            ++handled;
            return Response::json(Status::ok, StatusResponse(true));
        });
        server.start();
    }

    void protect() {
        ASSERT_TRUE(store->save(true, password, configDir / "api-auth.json").has_value());
    }

    static std::string host() { return "127.0.0.1:" + std::to_string(daemonPort); }
    static std::string ownOrigin() { return "http://" + host(); }

    std::vector<std::string> loggedLines() {
        std::lock_guard lock(linesMutex);
        return lines;
    }

    orv::test::TemporaryDirectory configDir_{"orv-browser-test"};
    const std::filesystem::path& configDir = configDir_.path();
    std::shared_ptr<ApiAuthConfigStore> store;
    std::shared_ptr<DerivationPool> pool;
    std::shared_ptr<LoginThrottle> throttle;
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::atomic<int> handled{0};
    TestServer server;
};

void expectForbidden(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.json(), (boost::json::value{{"error", true}, {"reason", "Forbidden"}}))
        << answer.body;
    EXPECT_FALSE(grantsCors(answer));
}

// A page elsewhere posting with a guessed password: refused before the password guard, so no
// key is derived and the guesses do not count against the address; the owner's app on the
// same address still gets in.
TEST_F(BrowserGuard, RefusesBeforeThePasswordGuardAndItsThrottle) {
    protect();
    auto attacker = server.clientFrom("127.0.0.2");
    for (int i = 0; i < 8; ++i)
        expectForbidden(ask(attacker, "POST", "/control/lock",
                            {{"Host", host()},
                             {"Origin", "http://127.0.0.2:8080"},
                             {"Content-Type", "text/plain"},
                             {"X-ORV-Password", "guess " + std::to_string(i)}},
                            "a=b"));
    EXPECT_EQ(pool->derivations(), 0u);
    EXPECT_EQ(ask(attacker, "POST", "/control/lock",
                  {{"Host", "127.0.0.1"}, {"X-ORV-Password", password}})
                  .status,
              200u);
    EXPECT_EQ(handled.load(), 1);

    const auto logged = loggedLines();
    ASSERT_EQ(logged.size(), 8u);
    const std::string prefix = "Refused browser request POST /control/lock from [IPv4]127.0.0.2:";
    EXPECT_TRUE(logged[0].starts_with(prefix)) << logged[0];
    EXPECT_NE(logged[0].find(": Origin \"http://127.0.0.2:8080\" is not the page of Host"),
              std::string::npos)
        << logged[0];
}

// Which requests get through, with and without a password file.
TEST_F(BrowserGuard, TheDaemonsOwnPageAndAppsAreServed) {
    struct Case {
        const char* what;
        HeaderList headers;
        unsigned open;            // status without a password file
        unsigned protectedStatus; // with one
    };
    const std::vector<Case> cases{
        {"app: no browser headers, foreign Host", {{"Host", "evil.example:1"}}, 200, 401},
        {"app with the password",
         {{"Host", "evil.example:1"}, {"X-ORV-Password", password}},
         200,
         200},
        {"own page",
         {{"Host", host()}, {"Origin", ownOrigin()}, {"Sec-Fetch-Site", "same-origin"}},
         200,
         401},
        {"own page with the password",
         {{"Host", host()}, {"Origin", ownOrigin()}, {"Authorization", "Bearer " + password}},
         200,
         200},
        {"own page with a wrong password",
         {{"Host", host()}, {"Origin", ownOrigin()}, {"Authorization", "Bearer nope"}},
         200,
         401},
        {"allowed dashboard", {{"Host", host()}, {"Origin", dashboard}}, 200, 401},
        {"other page", {{"Host", host()}, {"Origin", "http://127.0.0.2:8080"}}, 403, 403},
        {"other page with the password",
         {{"Host", host()}, {"Origin", "http://127.0.0.2:8080"}, {"X-ORV-Password", password}},
         403,
         403},
        {"rebinding: same-origin fetch under a foreign name",
         {{"Host", "evil.example:5154"}, {"sec-fetch-mode", "cors"}},
         403,
         403},
        {"rebinding over plain HTTP: only the browser's agent shows",
         {{"Host", "evil.example:5154"}, {"User-Agent", browserAgent}},
         403,
         403},
        {"a browser's agent on the daemon's address",
         {{"Host", host()}, {"User-Agent", browserAgent}},
         200,
         401},
        {"curl with a foreign Host",
         {{"Host", "box.lan:1"}, {"User-Agent", "curl/7.88.1"}},
         200,
         401},
    };
    for (const bool protectedNow : {false, true}) {
        if (protectedNow)
            protect();
        for (const auto& c : cases) {
            auto client = server.client();
            const auto answer = ask(client, "POST", "/control/lock", c.headers);
            EXPECT_EQ(answer.status, protectedNow ? c.protectedStatus : c.open)
                << c.what << (protectedNow ? " (password file)" : "");
            EXPECT_FALSE(grantsCors(answer)) << c.what;
        }
    }
}

// A CORS preflight never gets a grant: from another page it is refused, from an allowed one it
// meets the password guard and the router, which know no OPTIONS.
TEST_F(BrowserGuard, PreflightsGetNoCorsGrant) {
    const HeaderList preflight{{"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "authorization,content-type"},
                               {"Sec-Fetch-Mode", "cors"}};
    auto from = [&](const std::string& origin) {
        HeaderList headers = preflight;
        headers.emplace_back("Host", host());
        headers.emplace_back("Origin", origin);
        auto client = server.client();
        return ask(client, "OPTIONS", "/control/lock", headers);
    };
    expectForbidden(from("http://127.0.0.2:8080"));
    const auto allowed = from(dashboard);
    EXPECT_EQ(allowed.status, 404u);
    EXPECT_FALSE(grantsCors(allowed));
    protect();
    const auto guarded = from(dashboard);
    EXPECT_EQ(guarded.status, 401u);
    EXPECT_FALSE(grantsCors(guarded));
    EXPECT_EQ(handled.load(), 0);
}

// Refused before the body is even asked for.
TEST_F(BrowserGuard, ExpectContinueIsRefusedBeforeTheBody) {
    auto client = server.client();
    client.sendRaw("POST /control/lock HTTP/1.1\r\nHost: " + host() +
                   "\r\nOrigin: http://127.0.0.2:8080\r\nExpect: 100-continue\r\n"
                   "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n");
    expectForbidden(client.read());
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(loggedLines().size(), 1u);
}

// Paths outside /control are never looked at: the page and the liveness probe stay public.
TEST_F(BrowserGuard, PublicPathsAreNotLookedAt) {
    auto client = server.client();
    EXPECT_EQ(
        ask(client, "GET", "/info/status",
            {{"Host", "evil.example:1"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}})
            .status,
        200u);
    EXPECT_TRUE(loggedLines().empty());
}

} // namespace
} // namespace orv::test
