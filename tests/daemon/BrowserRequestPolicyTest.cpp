// The browser rule as a table: which requests are browser requests, which hosts are this
// daemon's, and which origins may drive it.
#include "core/BrowserRequestPolicy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace orv::test {
namespace {

using Opt = std::optional<std::string_view>;

constexpr std::uint16_t port = 5154;

std::vector<WebOrigin> allowedOrigins() {
    auto parsed = BrowserRequestPolicy::parseAllowedOrigins(
        "http://dash.lan:8123 https://proxy.example/ http://box.lan:5154");
    EXPECT_TRUE(parsed.rejected.empty());
    return parsed.origins;
}

BrowserRequestPolicy policyOn(std::uint16_t daemonPort) {
    // The host name, its .local form, and the mDNS responder's name after a conflict.
    return BrowserRequestPolicy(daemonPort, allowedOrigins(), [] {
        return std::vector<std::string>{"studio", "studio.local", "Studio-2.local."};
    });
}

// How a request shows that a browser sent it, besides an Origin header.
enum Mark { none, fetchMetadata, browserAgent };

struct Case {
    const char* what;
    std::string_view path;
    Opt host;
    Opt origin;
    Mark mark;
    bool allowed;
    std::uint16_t daemonPort = port;
    bool secure = false; // the request came over TLS
};

TEST(BrowserRequestPolicy, DecisionTable) {
    const std::vector<Case> cases{
        // Not looked at: other paths, and requests that are not a browser's.
        {"public path", "/info/status", "evil.example:5154", "http://evil.example", fetchMetadata,
         true},
        {"the page", "/", "evil.example:5154", "http://evil.example", fetchMetadata, true},
        {"case differs from the guard's prefix", "/Control/info", "x:1", "http://x", fetchMetadata,
         true},
        {"app or curl, any Host", "/control/lock", "evil.example:5154", {}, none, true},
        {"app or curl, no Host", "/control/lock", {}, {}, none, true},
        {"prefix test like the password guard", "/controlpanel", "evil.example:5154",
         "http://evil.example:5154", fetchMetadata, false},

        // Host: the daemon's own names on its port.
        {"IPv4 literal", "/control/info", "127.0.0.1:5154", {}, fetchMetadata, true},
        {"LAN address, own page", "/control/lock", "192.168.1.20:5154", "http://192.168.1.20:5154",
         fetchMetadata, true},
        {"IPv6 literal", "/control/lock", "[::1]:5154", "http://[::1]:5154", fetchMetadata, true},
        {"IPv6 literal in another spelling", "/control/lock", "[0:0:0:0:0:0:0:1]:5154",
         "http://[::1]:5154", fetchMetadata, true},
        {"localhost", "/control/lock", "localhost:5154", "http://localhost:5154", fetchMetadata,
         true},
        {"case and trailing dot", "/control/lock", "LocalHost.:5154", "http://localhost:5154",
         fetchMetadata, true},
        {"host name", "/control/info", "studio:5154", {}, fetchMetadata, true},
        {"host name .local", "/control/lock", "Studio.Local.:5154", "http://studio.local.:5154",
         fetchMetadata, true},
        {"mDNS responder's name", "/control/lock", "studio-2.local:5154",
         "http://studio-2.local:5154", fetchMetadata, true},
        {"no port is port 80", "/control/info", "127.0.0.1", {}, fetchMetadata, false},
        {"another port", "/control/info", "127.0.0.1:8080", {}, fetchMetadata, false},
        {"port 80 spelled out", "/control/info", "localhost:80", {}, fetchMetadata, false},
        {"rebinding name", "/control/info", "evil.example:5154", {}, fetchMetadata, false},
        {"rebinding name, its own origin", "/control/lock", "evil.example:5154",
         "http://evil.example:5154", fetchMetadata, false},
        {"our name inside another",
         "/control/info",
         "studio.local.evil.example:5154",
         {},
         fetchMetadata,
         false},
        {"subdomain of localhost", "/control/info", "a.localhost:5154", {}, fetchMetadata, false},
        {"no Host", "/control/info", {}, {}, fetchMetadata, false},
        {"empty Host", "/control/info", "", {}, fetchMetadata, false},
        {"empty port", "/control/info", "127.0.0.1:", {}, fetchMetadata, false},
        {"port out of range", "/control/info", "127.0.0.1:70690", {}, fetchMetadata, false},
        {"two ports", "/control/info", "127.0.0.1:5154:5154", {}, fetchMetadata, false},
        {"IPv6 without brackets", "/control/info", "::1:5154", {}, fetchMetadata, false},
        {"IPv6 unclosed", "/control/info", "[::1:5154", {}, fetchMetadata, false},
        {"IPv6 zone", "/control/info", "[fe80::1%25eth0]:5154", {}, fetchMetadata, false},
        {"empty label", "/control/info", "studio..local:5154", {}, fetchMetadata, false},
        {"user information", "/control/info", "me@127.0.0.1:5154", {}, fetchMetadata, false},

        // Host of an allowed origin.
        {"allowed origin's host, its page", "/control/lock", "box.lan:5154", "http://box.lan:5154",
         fetchMetadata, true},
        {"allowed origin's host, no Origin",
         "/control/info",
         "BOX.lan:5154",
         {},
         fetchMetadata,
         true},
        {"allowed origin's host on another port",
         "/control/info",
         "box.lan:8080",
         {},
         fetchMetadata,
         false},
        {"TLS proxy: no port in Host", "/control/lock", "proxy.example", "https://proxy.example",
         fetchMetadata, true},
        {"TLS proxy: 443 in Host", "/control/lock", "proxy.example:443", "https://proxy.example",
         fetchMetadata, true},
        {"allowed origin's host on the daemon's port",
         "/control/info",
         "proxy.example:5154",
         {},
         fetchMetadata,
         false},

        // Origin: the page of that same host and port, or an allowed origin.
        {"another loopback origin", "/control/shutdown", "127.0.0.1:5154", "http://127.0.0.2:8080",
         none, false},
        {"same host, another port", "/control/shutdown", "127.0.0.1:5154", "http://127.0.0.1:8080",
         fetchMetadata, false},
        {"another of our own origins", "/control/shutdown", "127.0.0.1:5154",
         "http://localhost:5154", fetchMetadata, false},
        {"opaque origin", "/control/shutdown", "127.0.0.1:5154", "null", fetchMetadata, false},
        {"empty origin", "/control/shutdown", "127.0.0.1:5154", "", none, false},
        {"https origin of the plain daemon", "/control/shutdown", "127.0.0.1:5154",
         "https://127.0.0.1:5154", fetchMetadata, false},
        {"origin with a path", "/control/shutdown", "127.0.0.1:5154", "http://127.0.0.1:5154/",
         fetchMetadata, false},
        {"two origins", "/control/shutdown", "127.0.0.1:5154",
         "http://evil.example, http://127.0.0.1:5154", fetchMetadata, false},
        {"allowed dashboard", "/control/lock", "192.168.1.20:5154", "http://dash.lan:8123",
         fetchMetadata, true},
        {"allowed dashboard's other port", "/control/lock", "192.168.1.20:5154",
         "http://dash.lan:8124", fetchMetadata, false},
        {"scheme and host in capitals", "/control/lock", "127.0.0.1:5154", "HTTP://127.0.0.1:5154",
         fetchMetadata, true},
        {"origin alone makes a browser request", "/control/lock", "evil.example:5154",
         "http://127.0.0.1:5154", none, false},
        {"a browser's agent alone: same-origin GET over plain HTTP after rebinding",
         "/control/info",
         "evil.example:5154",
         {},
         browserAgent,
         false},
        {"a browser's agent alone, on the daemon's own name",
         "/control/info",
         "studio.local:5154",
         {},
         browserAgent,
         true},

        // A daemon on port 80: browsers leave the port out of both headers.
        {"port 80: no port", "/control/lock", "127.0.0.1", "http://127.0.0.1", fetchMetadata, true,
         80},
        {"port 80: spelled out in Host", "/control/lock", "studio.local:80", "http://studio.local",
         fetchMetadata, true, 80},
        {"port 80: not 5154", "/control/lock", "127.0.0.1:5154", "http://127.0.0.1:5154",
         fetchMetadata, false, 80},

        // Over TLS on the same port: the page's own origin is https://host:port.
        {"TLS: the page's own origin", "/control/lock", "studio.local:5154",
         "https://studio.local:5154", fetchMetadata, true, port, true},
        {"TLS: no Origin",
         "/control/info",
         "192.168.1.20:5154",
         {},
         fetchMetadata,
         true,
         port,
         true},
        {"TLS: the plain page of the same host is another origin", "/control/lock",
         "127.0.0.1:5154", "http://127.0.0.1:5154", fetchMetadata, false, port, true},
        {"TLS: no port is port 443",
         "/control/info",
         "127.0.0.1",
         {},
         fetchMetadata,
         false,
         port,
         true},
        {"TLS on 443: browsers leave the port out", "/control/lock", "studio.local",
         "https://studio.local", fetchMetadata, true, 443, true},
        {"TLS: a rebinding name", "/control/info", "evil.example:5154", "https://evil.example:5154",
         fetchMetadata, false, port, true},
        {"TLS: an allowed origin", "/control/lock", "192.168.1.20:5154", "http://dash.lan:8123",
         fetchMetadata, true, port, true},
    };
    for (const auto& c : cases) {
        const auto policy = policyOn(c.daemonPort);
        const auto verdict = policy.decide(
            {c.path, c.host, c.origin, c.mark == fetchMetadata, c.mark == browserAgent, c.secure});
        EXPECT_EQ(verdict.allowed, c.allowed) << c.what << ": " << verdict.reason;
        EXPECT_EQ(verdict.reason.empty(), c.allowed) << c.what;
    }
}

TEST(BrowserRequestPolicy, MachineNamesAreAskedForOnlyWhenAHostNameNeedsThem) {
    std::atomic<int> asked{0};
    const BrowserRequestPolicy policy(port, {}, [&] {
        ++asked;
        return std::vector<std::string>{"studio.local"};
    });
    EXPECT_TRUE(policy.decide({"/control/info", "127.0.0.1:5154", {}, true}).allowed);
    EXPECT_TRUE(policy.decide({"/control/info", "localhost:5154", {}, true}).allowed);
    EXPECT_TRUE(policy.decide({"/control/info", "evil.example:5154", {}, false}).allowed);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(policy.decide({"/control/info", "studio.local:5154", {}, true}).allowed);
    EXPECT_EQ(asked.load(), 1);
    // A policy without names still knows addresses and localhost.
    const BrowserRequestPolicy nameless(port, {}, nullptr);
    EXPECT_FALSE(nameless.decide({"/control/info", "studio.local:5154", {}, true}).allowed);
    EXPECT_TRUE(nameless.decide({"/control/info", "[::1]:5154", {}, true}).allowed);
}

// The reason goes into the log: it names the header, and what the client wrote cannot break
// the line or fill the log.
TEST(BrowserRequestPolicy, RefusalReasonsNameTheHeaderInPrintableBoundedText) {
    const auto policy = policyOn(port);
    EXPECT_EQ(policy.decide({"/control/info", "evil.example:5154", {}, true}).reason,
              "Host \"evil.example:5154\" is not this machine on port 5154");
    EXPECT_EQ(
        policy.decide({"/control/lock", "127.0.0.1:5154", "http://127.0.0.2:8080", true}).reason,
        "Origin \"http://127.0.0.2:8080\" is not the page of Host \"127.0.0.1:5154\" nor "
        "an allowed origin");
    EXPECT_EQ(policy.decide({"/control/info", {}, {}, true}).reason, "no Host header");

    const std::string longHost = "evil\x01\xc3\xa9" + std::string(500, 'a');
    const auto reason = policy.decide({"/control/info", longHost, {}, true}).reason;
    EXPECT_LT(reason.size(), 200u);
    EXPECT_TRUE(reason.starts_with("Host \"evil???aaa")) << reason;
    for (const char c : reason)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << reason;
}

TEST(BrowserRequestPolicy, AllowedOriginsSetting) {
    struct OriginCase {
        std::string_view text;
        std::vector<std::string> origins; // serialised
        std::vector<std::string> rejected;
    };
    const std::vector<OriginCase> cases{
        {"", {}, {}},
        {" \t ", {}, {}},
        {"http://dash.lan:8123", {"http://dash.lan:8123"}, {}},
        {"  HTTPS://Proxy.Example./ \thttp://[0::1]:9000\nhttp://box.lan:80",
         {"https://proxy.example", "http://[::1]:9000", "http://box.lan"},
         {}},
        {"https://proxy.example:443 http://box.lan:8443",
         {"https://proxy.example", "http://box.lan:8443"},
         {}},
        {"* dash.lan ftp://dash.lan http://dash.lan/app http://me@dash.lan http://dash.lan:99999 "
         "http:// http://dash.lan//",
         {},
         {"*", "dash.lan", "ftp://dash.lan", "http://dash.lan/app", "http://me@dash.lan",
          "http://dash.lan:99999", "http://", "http://dash.lan//"}},
        {"bad http://good.lan:81", {"http://good.lan:81"}, {"bad"}},
    };
    for (const auto& c : cases) {
        const auto parsed = BrowserRequestPolicy::parseAllowedOrigins(c.text);
        std::vector<std::string> origins;
        for (const auto& origin : parsed.origins)
            origins.push_back(origin.serialized());
        EXPECT_EQ(origins, c.origins) << c.text;
        EXPECT_EQ(parsed.rejected, c.rejected) << c.text;
    }
}

} // namespace
} // namespace orv::test
