// The daemon's request path over real sockets: public routes, the not-found answer, the
// password guard of /control (with a real password store on a temporary file) and the order
// of 401, 404 and 413.
#include "TestServer.hpp"

#include "core/ApplicationAuth.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"
#include "http/Application.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace orv::test {
namespace {

using http::Request;
using http::Response;
using http::Status;

const std::string jsonType = "application/json; charset=utf-8";
// White space inside a password is part of it.
const std::string password = "open sesame 42";

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orv-daemon-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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

    TempDirectory configDir;
    std::shared_ptr<ApiAuthConfigStore> store;
    std::atomic<int> handled{0};
    TestServer server;
};

void expectErrorResponse(const HttpAnswer& answer, unsigned status, std::string_view error) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.header("Content-Type"), jsonType);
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
            EXPECT_EQ(answer.header("Content-Type"), jsonType);
            EXPECT_EQ(answer.json(), c.body);
        }
    }

    const auto head = client.request("HEAD", "/info/version");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), jsonType);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(client.request("GET", "/info/version").json(), versionBody); // nothing left over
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
            EXPECT_FALSE(answer.hasHeader("WWW-Authenticate"));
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
    EXPECT_DEATH(app.respond(request),
                 "ApiAuthConfigStore not configured\\. Call "
                 "app\\.storage\\[ApiAuthConfigStoreKey\\.self\\] = store first\\.");
    // Public paths never look for the store.
    http::RawRequest publicMessage(http::Method::get, "/info/status", 11);
    Request publicRequest(app, std::move(publicMessage));
    EXPECT_EQ(app.respond(publicRequest).status(), Status::not_found);
}

} // namespace
} // namespace orv::test
