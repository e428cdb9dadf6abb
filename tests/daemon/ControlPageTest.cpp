// The control page as the daemon serves it, over real sockets: the page and every asset it
// names, content-hashed names with long caching, revalidation of the page, gzip only where
// accepted, the security headers, and the not-found rule for everything else.
#include "TestServer.hpp"

#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"
#include "ui/ControlPage.hpp"

#include <gtest/gtest.h>

#include <boost/beast/zlib/inflate_stream.hpp>

#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace orv::test {
namespace {

using Opt = std::optional<std::string_view>;

const std::string notFoundBody = R"({"status":false,"error":"Not Found"})";

// The "/ui/..." names that a text mentions.
std::set<std::string> referencedAssets(const std::string& text) {
    std::set<std::string> names;
    for (std::size_t at = text.find("/ui/"); at != std::string::npos;
         at = text.find("/ui/", at + 1)) {
        auto end = at + 4;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '.' || text[end] == '-' || text[end] == '_'))
            ++end;
        names.insert(text.substr(at, end - at));
    }
    return names;
}

std::string sha256Prefix(const std::string& data, std::size_t length) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex.substr(0, length);
}

// The content of a gzip member as the generator writes it (no optional header fields).
std::string gunzip(const std::string& data) {
    if (data.size() < 18 || static_cast<unsigned char>(data[0]) != 0x1f ||
        static_cast<unsigned char>(data[1]) != 0x8b || data[3] != 0)
        return "<not a plain gzip member>";
    boost::beast::zlib::inflate_stream inflater;
    inflater.reset(15);
    std::string out(1 << 20, '\0');
    boost::beast::zlib::z_params stream;
    stream.next_in = data.data() + 10;
    stream.avail_in = data.size() - 18;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    boost::system::error_code error;
    inflater.write(stream, boost::beast::zlib::Flush::finish, error);
    if (error && error != boost::beast::zlib::error::end_of_stream)
        return "<inflate failed: " + error.message() + ">";
    out.resize(stream.total_out);
    return out;
}

class ControlPage : public ::testing::Test {
protected:
    void SetUp() override {
        server.app.middleware().use<NotFoundMiddleware>();
        registerPublicRoutes(server.app);
        registerControlPageRoutes(server.app);
        server.start();
    }

    HttpAnswer get(std::string_view path, const HeaderList& headers = {},
                   std::string_view method = "GET") {
        auto client = server.client();
        return client.request(method, path, headers);
    }

    TestServer server;
};

void expectSecurityHeaders(const HttpAnswer& answer, std::string_view what) {
    EXPECT_EQ(answer.header("Content-Security-Policy"), controlPageSecurityPolicy) << what;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << what;
}

TEST_F(ControlPage, ThePageAndEveryAssetItNamesAreServedUnderTheirContentHash) {
    const auto page = get("/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_EQ(page.header("Content-Encoding"), "");
    EXPECT_EQ(page.header("ETag"), "\"" + sha256Prefix(page.body, 12) + "\"");
    expectSecurityHeaders(page, "/");

    const std::map<std::string, std::string> types{
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".webmanifest", "application/manifest+json; charset=utf-8"}};
    std::set<std::string> toFetch = referencedAssets(page.body);
    std::set<std::string> fetched;
    std::set<std::string> kinds;
    while (!toFetch.empty()) {
        const std::string path = *toFetch.begin();
        toFetch.erase(toFetch.begin());
        if (!fetched.insert(path).second)
            continue;
        const auto answer = get(path);
        ASSERT_EQ(answer.status, 200u) << path;
        // "/ui/<stem>.<12 hex digits of the content's SHA-256>.<extension>"
        const auto name = path.substr(4);
        const auto firstDot = name.find('.');
        const auto lastDot = name.rfind('.');
        ASSERT_NE(firstDot, lastDot) << path;
        EXPECT_EQ(name.substr(firstDot + 1, lastDot - firstDot - 1), sha256Prefix(answer.body, 12))
            << path;
        const auto extension = name.substr(lastDot);
        kinds.insert(extension);
        EXPECT_EQ(answer.header("Content-Type"), types.at(extension)) << path;
        EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=31536000, immutable") << path;
        expectSecurityHeaders(answer, path);
        if (extension == ".webmanifest" || extension == ".css")
            for (const auto& more : referencedAssets(answer.body))
                toFetch.insert(more);
    }
    // The page names its script, style, manifest and icons; the manifest its icons.
    EXPECT_EQ(kinds, (std::set<std::string>{".js", ".css", ".svg", ".png", ".webmanifest"}));
    EXPECT_EQ(fetched.size(), controlPageAssets().size() - 1);
}

TEST_F(ControlPage, GzipWhenAcceptedAndPlainOtherwise) {
    const auto plain = get("/");
    struct Case {
        const char* acceptEncoding;
        bool gzip;
    };
    for (const auto& c : std::vector<Case>{{"gzip, deflate, br", true},
                                           {"br;q=1.0, GZIP;q=0.5", true},
                                           {"gzip;q=0", false},
                                           {"identity", false},
                                           {"*", true}}) {
        const auto answer = get("/", {{"Accept-Encoding", c.acceptEncoding}});
        EXPECT_EQ(answer.header("Vary"), "Accept-Encoding") << c.acceptEncoding;
        EXPECT_EQ(answer.header("Content-Encoding"), c.gzip ? "gzip" : "") << c.acceptEncoding;
        EXPECT_EQ(c.gzip ? gunzip(answer.body) : answer.body, plain.body) << c.acceptEncoding;
        if (c.gzip) {
            EXPECT_LT(answer.body.size(), plain.body.size() / 2) << c.acceptEncoding;
            EXPECT_NE(answer.header("ETag"), plain.header("ETag"));
        }
    }
    // An image that gzip would not shrink is sent as it is.
    for (const auto& path : referencedAssets(plain.body)) {
        if (path.ends_with(".png")) {
            const auto icon = get(path, {{"Accept-Encoding", "gzip"}});
            EXPECT_EQ(icon.header("Content-Encoding"), "") << path;
            EXPECT_EQ(icon.body.substr(1, 3), "PNG") << path;
        }
    }
}

TEST_F(ControlPage, ThePageIsRevalidatedByItsTag) {
    const auto first = get("/", {{"Accept-Encoding", "gzip"}});
    const std::string tag = first.header("ETag");
    const auto same = get("/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"old\", " + tag}});
    EXPECT_EQ(same.status, 304u);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("ETag"), tag);
    EXPECT_EQ(same.header("Cache-Control"), "no-cache");
    EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
    // The tag of the other encoding names another representation.
    EXPECT_EQ(get("/", {{"If-None-Match", tag}}).status, 200u);
    EXPECT_EQ(get("/", {{"If-None-Match", "\"old\""}}).status, 200u);

    const auto head = get("/", {}, "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get("/").body.size()));
}

TEST_F(ControlPage, EveryOtherPathKeepsTheNotFoundRule) {
    const auto page = get("/");
    std::string script;
    for (const auto& path : referencedAssets(page.body))
        if (path.ends_with(".js"))
            script = path;
    ASSERT_FALSE(script.empty());
    struct Case {
        std::string method, path;
    };
    const std::vector<Case> cases{
        {"GET", "/ui/app.js"},  {"GET", "/ui/app.000000000000.js"},
        {"GET", "/ui"},         {"GET", "/ui/"},
        {"GET", "/index.html"}, {"GET", "/UI" + script.substr(3)},
        {"POST", "/"},          {"POST", script},
        {"DELETE", script},
    };
    for (const auto& c : cases) {
        const auto answer = get(c.path, {}, c.method);
        EXPECT_EQ(answer.status, 404u) << c.method << " " << c.path;
        EXPECT_EQ(answer.body, notFoundBody) << c.method << " " << c.path;
        EXPECT_EQ(answer.header("Content-Security-Policy"), "") << c.path;
    }
    // The router's normalisation applies as everywhere: a query or a doubled slash is the page.
    EXPECT_EQ(get("/?from=home").status, 200u);
    EXPECT_EQ(get("//").status, 200u);
}

// What the policy forbids would break the page: no inline script or style, no event-handler
// attributes, nothing fetched from another site.
TEST_F(ControlPage, ThePageNeedsNothingThePolicyForbids) {
    const auto page = get("/").body;
    for (std::size_t at = page.find("<script"); at != std::string::npos;
         at = page.find("<script", at + 1)) {
        const auto end = page.find('>', at);
        EXPECT_NE(page.substr(at, end - at).find(" src="), std::string::npos)
            << "inline script at " << at;
    }
    EXPECT_EQ(page.find("<style"), std::string::npos);
    EXPECT_EQ(page.find(" style="), std::string::npos);
    for (const char* handler : {" onclick=", " onload=", " onsubmit=", " onerror=", "javascript:"})
        EXPECT_EQ(page.find(handler), std::string::npos) << handler;
    for (const auto& asset : controlPageAssets()) {
        std::string body(asset.body);
        // The one absolute URL allowed: the SVG namespace, a name that is never fetched.
        for (std::size_t at = body.find("xmlns=\"http://www.w3.org/2000/svg\"");
             at != std::string::npos;
             at = body.find("xmlns=\"http://www.w3.org/2000/svg\"", at + 1))
            body.replace(at, 34, "");
        EXPECT_EQ(body.find("http://"), std::string::npos) << asset.path;
        EXPECT_EQ(body.find("https://"), std::string::npos) << asset.path;
        EXPECT_EQ(body.find("//cdn"), std::string::npos) << asset.path;
    }
}

TEST(ControlPageHeaders, AcceptEncodingTable) {
    struct Case {
        Opt value;
        bool gzip;
    };
    const std::vector<Case> cases{
        {{}, false},
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"deflate, gzip;q=1.0, br", true},
        {"gzip ; q=0.001", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0.", false},
        {"gzip;q=1.5", false},
        {"gzip;q=-1", false},
        {"gzip;q=abc", false},
        {"gzip;level=1", true},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        {"*, gzip;q=0", false},
        {"deflate, br", false},
        {"gzipx", false},
        {",,, gzip ,", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptsGzip(c.value), c.gzip) << (c.value ? *c.value : "(none)");
}

TEST(ControlPageHeaders, IfNoneMatchTable) {
    struct Case {
        Opt value;
        bool matches;
    };
    const std::string_view tag = "\"abc123\"";
    const std::vector<Case> cases{
        {{}, false},
        {"", false},
        {"\"abc123\"", true},
        {"W/\"abc123\"", true},
        {" \"x\" , \"abc123\" ", true},
        {"*", true},
        {"\"abc12\"", false},
        {"abc123", false},
        {"\"ABC123\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(etagMatches(c.value, tag), c.matches) << (c.value ? *c.value : "(none)");
}

} // namespace
} // namespace orv::test
