// The daemon's request path over real sockets: public routes, the not-found answer, the
// password guard of /control (with a real password store on a temporary file) and the order
// of 401, 404 and 413.
#include "TemporaryDirectory.hpp"
#include "TestServer.hpp"

#include "AwaitSupport.hpp"
#include "core/ApplicationAuth.hpp"
#include "core/DerivationPool.hpp"
#include "core/LoginThrottle.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"
#include "core/VerifiedPasswordCache.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;
using http::Status;

const std::string jsonType = "application/json; charset=utf-8";
// White space inside a password is part of it.
const std::string password = "open sesame 42";

// The daemon's chain (request logger, error handler, ControlAuthMiddleware,
// NotFoundMiddleware) with the public routes and test-only stand-ins for control routes.
class ControlApi : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<ApiAuthConfigStore>([](std::string_view) {});
        server.app.storage().set<ApiAuthConfigStoreKey>(store);
        server.app.middleware().use<ControlAuthMiddleware>();
        server.app.middleware().use<NotFoundMiddleware>();
        registerPublicRoutes(server.app);
        server.app.post("/control/lock", [this](Request&) {
            ++handled;
            return Response::json(Status::ok, StatusResponse(true));
        });
        // Reads its optional JSON body, as the keep-awake and power routes do.
        server.app.post("/control/keepawake", [this](Request& request) {
            ++handled;
            const auto body = request.jsonBody();
            return Response::json(
                Status::ok, boost::json::object{{"status", true}, {"hadBody", body.has_value()}});
        });
        server.app.get("/control/gone", [](Request&) {
            Response response = Response::json(Status::not_found, boost::json::object{{"x", 1}});
            response.headers().set("X-Leak", "yes");
            return response;
        });
        server.start();
    }

    void protect() {
        auto saved = store->save(true, password, configDir.path() / "api-auth.json");
        ASSERT_TRUE(saved.has_value()) << saved.error().message();
        ASSERT_TRUE(store->isProtectionActive());
    }

    orv::test::TemporaryDirectory configDir;
    std::shared_ptr<ApiAuthConfigStore> store;
    std::atomic<int> handled{0};
    TestServer server;
};

// Every JSON answer, refusals included, is kept by no cache and sniffed by no browser.
void expectJsonAnswerHeaders(const HttpAnswer& answer) {
    EXPECT_EQ(answer.header("Content-Type"), jsonType);
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
}

void expectErrorResponse(const HttpAnswer& answer, unsigned status, std::string_view error) {
    EXPECT_EQ(answer.status, status);
    expectJsonAnswerHeaders(answer);
    EXPECT_EQ(answer.json(), (boost::json::value{{"status", false}, {"error", error}}))
        << answer.body;
}

TEST_F(ControlApi, PublicRoutesAndNotFound) {
    protect(); // the public routes need no password even then
    auto client = server.client();
    const boost::json::value statusBody{{"status", true}};
    const boost::json::value versionBody{{"version", "2.0.0"}};
    struct Case {
        std::string method, target;
        unsigned status;
        boost::json::value body; // null: the "Not Found" ErrorResponse
    };
    const std::vector<Case> cases{
        {"GET", "/info/status", 200, statusBody},
        {"GET", "/info/version", 200, versionBody},
        {"GET", "/info/status/", 200, statusBody},
        {"GET", "/info//status", 200, statusBody},
        {"GET", "//info/status?probe=1", 200, statusBody},
        {"GET", "/INFO/STATUS", 404, nullptr},
        {"GET", "/info", 404, nullptr},
        {"GET", "/", 404, nullptr},
        {"POST", "/info/status", 404, nullptr},
        {"DELETE", "/info/version", 404, nullptr},
        {"GET", "/Control/lock", 404, nullptr}, // not guarded: does not begin with /control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto answer = client.request(c.method, c.target);
        if (c.body.is_null()) {
            expectErrorResponse(answer, 404, "Not Found");
        } else {
            EXPECT_EQ(answer.status, c.status);
            expectJsonAnswerHeaders(answer);
            EXPECT_EQ(answer.json(), c.body);
        }
    }

    const auto head = client.request("HEAD", "/info/version");
    EXPECT_EQ(head.status, 200u);
    expectJsonAnswerHeaders(head);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(client.request("GET", "/info/version").json(), versionBody); // nothing left over
}

// GET /info/server tells the page the computer's name and whether it only logs its actions,
// asking for the names afresh on every request; text that is not UTF-8 still gives valid JSON.
TEST(ServerInfoRoute, NamesTheComputerAndTellsWhetherActionsAreOnlyLogged) {
    struct Case {
        std::string computerName;
        std::optional<std::string> localName;
        bool dryRun;
        boost::json::value expected;
    };
    const std::vector<Case> cases{
        {"Anna's \"Studio\"",
         "studio-2.local",
         true,
         {{"computerName", "Anna's \"Studio\""},
          {"localName", "studio-2.local"},
          {"dryRun", true},
          {"version", "2.0.0"}}},
        {"Küche",
         std::nullopt,
         false,
         {{"computerName", "Küche"}, {"dryRun", false}, {"version", "2.0.0"}}},
        {"bad\xFF name",
         "box\xC0.local",
         false,
         {{"computerName", "bad\uFFFD name"},
          {"localName", "box\uFFFD.local"},
          {"dryRun", false},
          {"version", "2.0.0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.computerName);
        auto asked = std::make_shared<std::atomic<int>>(0);
        TestServer server;
        server.app.middleware().use<NotFoundMiddleware>();
        registerServerInfoRoute(server.app, ServerFacts{
                                                .computerName =
                                                    [asked, name = c.computerName] {
                                                        ++*asked;
                                                        return name;
                                                    },
                                                .localName = [name = c.localName] { return name; },
                                                .dryRun = c.dryRun,
                                            });
        server.start();
        auto client = server.client();
        for (int request = 1; request <= 2; ++request) {
            const auto answer = client.request("GET", "/info/server");
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(answer.header("Content-Type"), jsonType);
            EXPECT_EQ(answer.json(), c.expected) << answer.body;
            EXPECT_EQ(asked->load(), request);
        }
        const auto head = client.request("HEAD", "/info/server");
        EXPECT_EQ(head.status, 200u);
        EXPECT_TRUE(head.body.empty());
        expectErrorResponse(client.request("POST", "/info/server"), 404, "Not Found");
    }
}

TEST_F(ControlApi, A404AnswerIsReplacedWithoutItsHeaders) {
    auto client = server.client();
    const auto answer = client.request("GET", "/control/gone");
    expectErrorResponse(answer, 404, "Not Found");
    EXPECT_FALSE(answer.hasHeader("X-Leak"));
    // A route that exists only for another method is no route.
    expectErrorResponse(client.request("GET", "/control/lock"), 404, "Not Found");
}

TEST_F(ControlApi, ProtectionOffLetsEverythingThrough) {
    auto client = server.client();
    EXPECT_EQ(client.request("POST", "/control/lock").status, 200u);
    EXPECT_EQ(client.request("POST", "/control/lock", {{"Authorization", "Bearer wrong"}}).status,
              200u);
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(ControlApi, PasswordTable) {
    protect();
    struct Case {
        std::string name;
        std::string method, target;
        HeaderList headers;
        unsigned status;
    };
    const std::vector<Case> cases{
        {"no header", "POST", "/control/lock", {}, 401},
        {"bearer lower case, trailing spaces",
         "POST",
         "/control/lock",
         {{"Authorization", "bearer " + password + "  "}},
         200},
        {"BEARER, spaces before and after the scheme",
         "POST",
         "/control/lock",
         {{"Authorization", "   BEARER    " + password}},
         200},
        {"wrong Bearer wins over right X-ORV-Password",
         "POST",
         "/control/lock",
         {{"Authorization", "Bearer wrong"}, {"X-ORV-Password", password}},
         401},
        {"Basic falls back to X-ORV-Password",
         "POST",
         "/control/lock",
         {{"Authorization", "Basic " + password}, {"X-ORV-Password", password}},
         200},
        {"Bearer alone falls back",
         "POST",
         "/control/lock",
         {{"Authorization", "Bearer"}, {"X-ORV-Password", password}},
         200},
        {"Bearer and spaces falls back",
         "POST",
         "/control/lock",
         {{"Authorization", "Bearer    "}, {"X-ORV-Password", password}},
         200},
        {"lower-case header name", "POST", "/control/lock", {{"x-orv-password", password}}, 200},
        {"header value trimmed",
         "POST",
         "/control/lock",
         {{"X-ORV-Password", "\t" + password + " "}},
         200},
        {"spaces only", "POST", "/control/lock", {{"X-ORV-Password", "   "}}, 401},
        {"inner white space counts",
         "POST",
         "/control/lock",
         {{"X-ORV-Password", "opensesame42"}},
         401},
        {"right password, different case",
         "POST",
         "/control/lock",
         {{"X-ORV-Password", "OPEN SESAME 42"}},
         401},
        {"first header occurrence only (wrong first)",
         "POST",
         "/control/lock",
         {{"X-ORV-Password", "wrong"}, {"X-ORV-Password", password}},
         401},
        {"first header occurrence only (right first)",
         "POST",
         "/control/lock",
         {{"X-ORV-Password", password}, {"X-ORV-Password", "wrong"}},
         200},
        {"/controlpanel is guarded", "GET", "/controlpanel", {}, 401},
        {"/control itself is guarded", "GET", "/control", {}, 401},
        {"doubled slashes are the same path", "POST", "//control//lock", {}, 401},
        {"401 before 404", "GET", "/control/nosuchroute", {}, 401},
        {"public routes need no password", "GET", "/info/status", {}, 200},
        {"public routes need no password", "GET", "/info/version", {}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = server.client();
        const auto answer = client.request(c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 401) {
            expectErrorResponse(answer, 401, "Unauthorized");
            EXPECT_EQ(answer.header("WWW-Authenticate"), R"(Bearer realm="Orvane Server")");
        } else {
            EXPECT_FALSE(answer.hasHeader("WWW-Authenticate"));
            expectJsonAnswerHeaders(answer);
        }
    }

    auto client = server.client();
    expectErrorResponse(
        client.request("GET", "/control/nosuchroute", {{"X-ORV-Password", password}}), 404,
        "Not Found");
}

TEST_F(ControlApi, ConcurrentVerificationsEachGetTheirOwnAnswer) {
    protect();
    // More guarded requests at once than there are derivation threads: they queue, and each
    // answer still belongs to its own password.
    const int count = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    std::vector<std::future<unsigned>> answers;
    for (int i = 0; i < count; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            HttpTestClient client(server.port);
            const std::string offered = i % 2 ? password : "wrong " + std::to_string(i);
            return client.request("POST", "/control/lock", {{"X-ORV-Password", offered}}).status;
        }));
    }
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(answers[i].get(), i % 2 ? 200u : 401u) << i;
    EXPECT_EQ(handled.load(), count / 2);
}

TEST_F(ControlApi, ChangedPasswordRecordAppliesToTheNextRequest) {
    protect();
    auto client = server.client();
    EXPECT_EQ(client.request("POST", "/control/lock").status, 401u);
    ASSERT_TRUE(store->save(false, "", configDir.path() / "api-auth.json").has_value());
    EXPECT_EQ(client.request("POST", "/control/lock").status, 200u);
}

TEST_F(ControlApi, BodyLimitComesAfterAuthenticationAndRouting) {
    protect();
    const std::string big(20000, 'x');
    const HeaderList json{{"Content-Type", "application/json"}};
    HeaderList authorised = json;
    authorised.emplace_back("X-ORV-Password", password);
    {
        auto client = server.client();
        auto wrong = json;
        wrong.emplace_back("X-ORV-Password", "wrong");
        expectErrorResponse(client.request("POST", "/control/keepawake", wrong, big), 401,
                            "Unauthorized");
    }
    {
        auto client = server.client();
        const auto answer = client.request("POST", "/control/keepawake", authorised, big);
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.header("Content-Type"), jsonType);
        EXPECT_EQ(answer.json(),
                  (boost::json::value{{"error", true}, {"reason", "Payload Too Large"}}));
    }
    {
        auto client = server.client();
        expectErrorResponse(client.request("POST", "/control/nosuchroute", authorised, big), 404,
                            "Not Found");
    }
    {
        auto client = server.client();
        expectErrorResponse(client.request("POST", "/nowhere", json, big), 404, "Not Found");
    }
    {
        // A public route runs, so its body is over the limit too, although it reads none.
        auto client = server.client();
        const auto answer = client.request("GET", "/info/status", {}, big);
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.json(),
                  (boost::json::value{{"error", true}, {"reason", "Payload Too Large"}}));
    }
    EXPECT_EQ(handled.load(), 0);
    {
        // Within the limit the handler runs and sees the body (or no body).
        auto client = server.client();
        auto answer =
            client.request("POST", "/control/keepawake", authorised, R"({"duration": 60})");
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", true}, {"hadBody", true}}));
        answer = client.request("POST", "/control/keepawake", {{"X-ORV-Password", password}},
                                "not json");
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", true}, {"hadBody", false}}));
    }
}

// A client announcing its body with "Expect: 100-continue" hears the verdict on its password
// before it sends the body: a wrong one gets 401 instead of "100 Continue".
TEST_F(ControlApi, ExpectContinueComesOnlyAfterThePasswordCheck) {
    protect();
    auto headers = [](std::string offered) {
        return HeaderList{{"Expect", "100-continue"},
                          {"Content-Length", "2"},
                          {"Content-Type", "application/json"},
                          {"X-ORV-Password", std::move(offered)}};
    };
    {
        auto client = server.client();
        client.send("POST", "/control/keepawake", headers("wrong"));
        expectErrorResponse(client.read(), 401, "Unauthorized");
        EXPECT_TRUE(client.closedByServer());
    }
    {
        auto client = server.client();
        client.send("POST", "/control/keepawake", headers(password));
        EXPECT_EQ(client.read().status, 100u);
        client.sendRaw("{}");
        const auto answer = client.read();
        EXPECT_EQ(answer.json(), (boost::json::value{{"status", true}, {"hadBody", true}}));
    }
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(ControlApi, AnAbsoluteFormTargetIsGuardedLikeItsPath) {
    protect();
    auto client = server.client();
    expectErrorResponse(client.request("POST", "http://127.0.0.1:5154/control/lock"), 401,
                        "Unauthorized");
    EXPECT_EQ(client
                  .request("POST", "HTTP://127.0.0.1:5154//control/lock?x=1",
                           {{"X-ORV-Password", password}})
                  .status,
              200u);
    EXPECT_EQ(handled.load(), 1);
}

// The guard as the daemon sets it up: with a throttle and a derivation pool.
class ThrottledControlApi : public ControlApi {
protected:
    void SetUp() override {
        pool = std::make_shared<DerivationPool>(2);
        throttle = std::make_shared<LoginThrottle>([this](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        });
        server.app.storage().set<DerivationPoolKey>(pool);
        server.app.storage().set<LoginThrottleKey>(throttle);
        ControlApi::SetUp();
    }
    // Before this fixture's members go: the throttle logs into them.
    void TearDown() override { server.stop(); }

    std::vector<std::string> loggedLines() {
        std::lock_guard lock(linesMutex);
        return lines;
    }

    std::shared_ptr<DerivationPool> pool;
    std::shared_ptr<LoginThrottle> throttle;
    std::mutex linesMutex;
    std::vector<std::string> lines;
};

TEST_F(ThrottledControlApi, WrongPasswordsAreThrottledPerClientWithoutDelayingTheOwner) {
    protect();
    auto attacker = server.clientFrom("127.0.0.2");
    const HeaderList wrong{{"X-ORV-Password", "guess"}};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(attacker.request("POST", "/control/lock", wrong).status, 401u) << i;
    const auto derivedBefore = pool->derivations();
    const auto throttled = attacker.request("POST", "/control/lock", wrong);
    EXPECT_EQ(throttled.status, 429u);
    EXPECT_EQ(throttled.header("Retry-After"), "1");
    EXPECT_EQ(throttled.json(),
              (boost::json::value{{"error", true}, {"reason", "Too Many Requests"}}));
    // Even the right password waits now, from that address; no key is derived for it.
    EXPECT_EQ(attacker.request("POST", "/control/lock", {{"X-ORV-Password", password}}).status,
              429u);
    EXPECT_EQ(pool->derivations(), derivedBefore);
    EXPECT_EQ(loggedLines(), std::vector<std::string>{
                                 "Too many wrong passwords from 127.0.0.2; delaying its password "
                                 "checks"});

    // The owner, elsewhere, is not slowed down.
    auto owner = server.client();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(owner.request("POST", "/control/lock", {{"X-ORV-Password", password}}).status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // After the wait a right password gets through and forgets the failures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(attacker.request("POST", "/control/lock", {{"X-ORV-Password", password}}).status,
              200u);
    EXPECT_EQ(attacker.request("POST", "/control/lock", wrong).status, 401u);
}

TEST_F(ThrottledControlApi, ManyGuessesAtOnceCannotOvertakeTheCount) {
    protect();
    std::vector<std::future<unsigned>> answers;
    for (int i = 0; i < 20; ++i) {
        answers.push_back(std::async(std::launch::async, [this] {
            auto client = server.clientFrom("127.0.0.3");
            return client.request("POST", "/control/lock", {{"X-ORV-Password", "guess"}}).status;
        }));
    }
    int unauthorized = 0;
    for (auto& answer : answers) {
        const auto status = answer.get();
        // 503: waited its bound for the address's earlier checks (a slow machine); never 200.
        EXPECT_TRUE(status == 401u || status == 429u || status == 503u) << status;
        unauthorized += status == 401u ? 1 : 0;
    }
    EXPECT_LE(unauthorized, 5);
    EXPECT_LE(pool->derivations(), 5u);
}

TEST(DerivationPool, AFullQueueIsRefusedAndAbandonedChecksAreSkipped) {
    auto store = std::make_shared<ApiAuthConfigStore>([](std::string_view) {});
    orv::test::TemporaryDirectory dir;
    ASSERT_TRUE(store->save(true, "secret", dir.path() / "api-auth.json"));
    DerivationPool pool(1, 2);
    // One derivation running and two waiting fill it; the rest are refused at once.
    std::vector<boost::asio::awaitable<DerivationPool::Outcome>> checks;
    for (int i = 0; i < 10; ++i)
        checks.push_back(pool.verify(store, "no"));
    int busy = 0;
    for (const auto value : awaitAll(std::move(checks))) {
        EXPECT_TRUE(value == DerivationPool::Outcome::busy ||
                    value == DerivationPool::Outcome::mismatch);
        busy += value == DerivationPool::Outcome::busy ? 1 : 0;
    }
    EXPECT_GE(busy, 1);
    EXPECT_EQ(pool.derivations(), 10u - busy);

    const auto before = pool.derivations();
    EXPECT_EQ(awaitResult(pool.verify(store, "secret", {.abandoned = [] { return true; }})),
              DerivationPool::Outcome::abandoned);
    EXPECT_EQ(pool.derivations(), before);
    EXPECT_EQ(awaitResult(pool.verify(store, "secret", {.abandoned = [] { return false; }})),
              DerivationPool::Outcome::match);
}

// Checks waiting for a thread go by rank (fewest recent wrong passwords first), then by arrival;
// the checks of one client go one after another, the second after the first's derivation; and a
// check that cannot start within the pool's bound is given up rather than left waiting.
TEST(DerivationPool, ChecksGoByRankThenArrivalOneAtATimePerClientWithinTheirBound) {
    auto store = std::make_shared<ApiAuthConfigStore>([](std::string_view) {});
    orv::test::TemporaryDirectory dir;
    ASSERT_TRUE(store->save(true, "secret", dir.path() / "api-auth.json"));
    {
        DerivationPool pool(1);
        std::mutex mutex;
        std::vector<std::string> derived; // in the order the pool's thread took them
        auto check = [&](std::string name, unsigned rank) {
            return pool.verify(store, "no",
                               {.rank = [rank] { return rank; },
                                .abandoned =
                                    [&, name] {
                                        std::lock_guard lock(mutex);
                                        derived.push_back(name);
                                        return false;
                                    }});
        };
        std::vector<boost::asio::awaitable<DerivationPool::Outcome>> checks;
        for (const auto& [name, rank] : std::vector<std::pair<std::string, unsigned>>{
                 {"first", 0}, {"failed twice", 2}, {"fresh", 0}, {"failed once", 1}})
            checks.push_back(check(name, rank));
        for (const auto outcome : awaitAll(std::move(checks)))
            EXPECT_EQ(outcome, DerivationPool::Outcome::mismatch);
        EXPECT_EQ(derived,
                  (std::vector<std::string>{"first", "fresh", "failed once", "failed twice"}));
    }
    {
        DerivationPool pool(2);
        const auto client = http::ClientGroup::of(boost::asio::ip::make_address("127.0.0.9"));
        std::atomic<std::size_t> derivedBeforeSecond{99};
        std::vector<boost::asio::awaitable<DerivationPool::Outcome>> checks;
        checks.push_back(pool.verify(store, "secret", {.client = client}));
        checks.push_back(
            pool.verify(store, "secret", {.client = client, .settled = [&] {
                                              derivedBeforeSecond = pool.derivations();
                                              return true; // proven by the first meanwhile
                                          }}));
        EXPECT_EQ(awaitAll(std::move(checks)),
                  (std::vector{DerivationPool::Outcome::match, DerivationPool::Outcome::match}));
        EXPECT_EQ(derivedBeforeSecond.load(), 1u) << "the second did not wait for the first";
        EXPECT_EQ(pool.derivations(), 1u);
    }
    {
        DerivationPool pool(1, 0, std::chrono::milliseconds(100));
        std::vector<boost::asio::awaitable<DerivationPool::Outcome>> checks;
        for (int i = 0; i < 40; ++i)
            checks.push_back(pool.verify(store, "no"));
        std::size_t busy = 0;
        for (const auto outcome : awaitAll(std::move(checks)))
            busy += outcome == DerivationPool::Outcome::busy ? 1 : 0;
        EXPECT_GE(busy, 1u) << "forty derivations on one thread all started within 100 ms";
        EXPECT_EQ(pool.derivations() + busy, 40u);
    }
}

// A flood of wrong passwords from many addresses (a few each, under the throttle) delays the
// owner's check instead of refusing it.
TEST_F(ThrottledControlApi, TheOwnersCheckIsServedDuringAFloodOfGuessesFromManyAddresses) {
    protect();
    pool = std::make_shared<DerivationPool>(1);
    server.app.storage().set<DerivationPoolKey>(pool);
    std::atomic<bool> flooding{true};
    std::mutex mutex;
    std::map<unsigned, int> floodAnswers;
    std::vector<std::thread> flood;
    for (int t = 0; t < 32; ++t) {
        flood.emplace_back([&, t] {
            for (int address = 1; flooding && address < 250; ++address) {
                try {
                    auto guesser = server.clientFrom("127.10." + std::to_string(t) + "." +
                                                     std::to_string(address));
                    for (int guess = 0; flooding && guess < 4; ++guess) {
                        const auto status =
                            guesser.request("POST", "/control/lock", {{"X-ORV-Password", "guess"}})
                                .status;
                        std::lock_guard lock(mutex);
                        ++floodAnswers[status];
                    }
                } catch (const std::exception&) {
                    std::lock_guard lock(mutex);
                    ++floodAnswers[0];
                }
            }
        });
    }
    while (pool->derivations() < 8)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<unsigned> owner;
    for (int i = 0; i < 5; ++i) {
        auto client = server.client();
        owner.push_back(
            client.request("POST", "/control/lock", {{"X-ORV-Password", password}}).status);
    }
    flooding = false;
    for (auto& thread : flood)
        thread.join();
    EXPECT_EQ(owner, std::vector<unsigned>(5, 200u));
    EXPECT_GT(floodAnswers[401], 8);
    EXPECT_EQ(handled.load(), 5);
}

// Clients that hang up while their check waits cost no derivation.
TEST_F(ThrottledControlApi, ChecksOfClientsThatHungUpAreSkipped) {
    protect();
    pool = std::make_shared<DerivationPool>(1, 64);
    server.app.storage().set<DerivationPoolKey>(pool);
    for (int i = 0; i < 30; ++i) {
        // Each from its own address, so that the throttle does not stop them first.
        auto client = server.clientFrom("127.0.1." + std::to_string(i + 1));
        client.send("POST", "/control/lock", {{"X-ORV-Password", "guess " + std::to_string(i)}});
    } // closed at once
    // Requests and checks are served in order: once a later one is answered, the ones before
    // it have had their turn (give the last few a moment to finish).
    auto owner = server.client();
    EXPECT_EQ(owner.request("POST", "/control/lock", {{"X-ORV-Password", password}}).status, 200u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(pool->derivations(), 10u) << "abandoned checks were derived";
}

// The owner's password, once proven by a derivation, is let through again without one, until
// the record changes; a wrong password always costs a derivation and is never remembered.
class CachedControlApi : public ThrottledControlApi {
protected:
    void SetUp() override {
        server.app.storage().set<VerifiedPasswordCacheKey>(cache);
        ThrottledControlApi::SetUp();
    }
    unsigned lock(const std::string& with, const std::string& from = "127.0.0.1") {
        auto client = server.clientFrom(from);
        return client.request("POST", "/control/lock", {{"X-ORV-Password", with}}).status;
    }

    std::shared_ptr<VerifiedPasswordCache> cache = std::make_shared<VerifiedPasswordCache>();
};

TEST_F(CachedControlApi, TheRightPasswordCostsOneDerivationAndAWrongOneAlwaysOne) {
    protect();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lock(password), 200u);
    EXPECT_EQ(pool->derivations(), 1u) << "a verified password was derived again";
    EXPECT_EQ(handled.load(), 5);

    // Wrong ones (from addresses of their own, so the throttle does not stop them first).
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lock("open sesame 9" + std::to_string(i), "127.0.2." + std::to_string(i + 1)),
                  401u);
    EXPECT_EQ(pool->derivations(), 4u);
    EXPECT_EQ(lock("open sesame 90", "127.0.2.1"), 401u) << "a wrong password was remembered";
    EXPECT_EQ(pool->derivations(), 5u);
    EXPECT_EQ(cache->size(), 1u);
    // The same password from another client is the same password.
    EXPECT_EQ(lock(password, "127.0.3.1"), 200u);
    EXPECT_EQ(pool->derivations(), 5u);
}

TEST_F(CachedControlApi, AnyChangeOfTheRecordForgetsWhatWasVerified) {
    protect();
    EXPECT_EQ(lock(password), 200u);
    EXPECT_EQ(lock(password), 200u);
    ASSERT_EQ(pool->derivations(), 1u);

    // A new password: the old one is refused right after the change, at the cost of a
    // derivation, and the new one is derived once.
    ASSERT_TRUE(store->save(true, "another secret", configDir.path() / "api-auth.json"));
    EXPECT_EQ(lock(password), 401u);
    EXPECT_EQ(pool->derivations(), 2u);
    EXPECT_EQ(lock("another secret"), 200u);
    EXPECT_EQ(lock("another secret"), 200u);
    EXPECT_EQ(pool->derivations(), 3u);

    // Protection switched off and on again with the very same file: derived afresh.
    const auto file = configDir.path() / "api-auth.json";
    const auto saved = fs::temp_directory_path() / ("orv-cache-" + std::to_string(::getpid()));
    fs::rename(file, saved);
    ::setenv("ORV_CONFIG_DIR", configDir.path().c_str(), 1);
    EXPECT_EQ(store->load(), ApiAuthConfigStore::LoadResult::notFound);
    fs::rename(saved, file);
    EXPECT_EQ(store->load(), ApiAuthConfigStore::LoadResult::loaded);
    ::unsetenv("ORV_CONFIG_DIR");
    EXPECT_EQ(lock("another secret"), 200u);
    EXPECT_EQ(pool->derivations(), 4u);
}

// Several requests of one client at once with the same new password: the first derives, the
// others wait for it and need no derivation of their own.
TEST_F(CachedControlApi, RequestsOfOneClientWaitForItsDerivationInProgress) {
    protect();
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<HttpTestClient>(server.port));
    for (auto& client : clients)
        client->send("POST", "/control/lock", {{"X-ORV-Password", password}});
    for (auto& client : clients)
        EXPECT_EQ(client->read().status, 200u);
    EXPECT_EQ(pool->derivations(), 1u);
    EXPECT_EQ(handled.load(), 4);
}

TEST(VerifiedPasswordCache, FewEntriesForgottenWhenIdleOrStale) {
    using namespace std::chrono_literals;
    VerifiedPasswordCache cache;
    auto now = VerifiedPasswordCache::Clock::now();
    cache.remember("one", 1, now);
    EXPECT_TRUE(cache.contains("one", 1, now + 9min));
    EXPECT_FALSE(cache.contains("One", 1, now + 9min));
    EXPECT_FALSE(cache.contains("", 1, now + 9min));
    // Ten minutes after its last use, not its first.
    EXPECT_TRUE(cache.contains("one", 1, now + 18min));
    EXPECT_FALSE(cache.contains("one", 1, now + 28min));

    now += 1h;
    for (const char* p : {"a", "b", "c", "d"})
        cache.remember(p, 1, now);
    EXPECT_TRUE(cache.contains("a", 1, now + 1s)); // a is now the most recently used
    cache.remember("e", 1, now + 2s);              // b, least recently used, goes
    EXPECT_EQ(cache.size(), VerifiedPasswordCache::capacity);
    EXPECT_FALSE(cache.contains("b", 1, now + 3s));
    for (const char* p : {"a", "c", "d", "e"})
        EXPECT_TRUE(cache.contains(p, 1, now + 3s)) << p;

    // A newer record forgets everything; a password verified against an older one is not
    // remembered, and an older record never hits.
    EXPECT_FALSE(cache.contains("a", 2, now + 4s));
    EXPECT_EQ(cache.size(), 0u);
    cache.remember("late", 1, now + 5s);
    EXPECT_EQ(cache.size(), 0u);
    cache.remember("fresh", 2, now + 5s);
    EXPECT_FALSE(cache.contains("fresh", 1, now + 6s));
    EXPECT_TRUE(cache.contains("fresh", 2, now + 6s));
}

TEST(ControlAuthPassword, ExtractionTable) {
    using P = std::optional<std::string_view>;
    struct Case {
        P authorization, header;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{}, {}, {}},
        {"Bearer pw", {}, "pw"},
        {"bearer pw", "other", "pw"},
        {"bEaReR  pw  ", {}, "pw"},
        {"  Bearer pw", {}, "pw"},
        {"Bearer pw with spaces", {}, "pw with spaces"},
        {"Bearer \xC2\xA0pw\xE3\x80\x80", {}, "pw"}, // NBSP, ideographic space
        {"Bearer \r\npw\n", {}, "pw"},
        {"Bearer", "x", "x"},
        {"Bearer ", "x", "x"},
        {"Bearer   ", "x", "x"},
        {"Bearer\tpw", "x", "x"}, // a tab does not separate the scheme
        {"Basic pw", "x", "x"},
        {"Bearerpw", {}, {}},
        {"", " x ", "x"},
        {{}, "  ", {}},
        {{}, "\t\r\n", {}},
        {{}, "", {}},
        {"Bearer  ", "  ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.authorization.value_or("<none>")) + " | " +
                     std::string(c.header.value_or("<none>")));
        EXPECT_EQ(ControlAuthMiddleware::extractPassword(c.authorization, c.header), c.expected);
    }
}

TEST(ControlAuthDeathTest, MissingStoreEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    http::Application app(http::Environment("testing"));
    app.middleware().use<ControlAuthMiddleware>();
    http::RawRequest message(http::Method::post, "/control/lock", 11);
    Request request(app, std::move(message));
    EXPECT_DEATH(awaitResult(app.respond(request)),
                 "ApiAuthConfigStore not configured\\. Call "
                 "app\\.storage\\[ApiAuthConfigStoreKey\\.self\\] = store first\\.");
    // Public paths never look for the store.
    http::RawRequest publicMessage(http::Method::get, "/info/status", 11);
    Request publicRequest(app, std::move(publicMessage));
    EXPECT_EQ(awaitResult(app.respond(publicRequest)).status(), Status::not_found);
}

} // namespace
} // namespace orv::test
