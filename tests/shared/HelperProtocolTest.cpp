// The privileged helper's protocol as both sides use it: what the settings client encodes the
// helper decodes to the same request, what the helper answers the client reads back, and
// lines that are not requests or replies are told apart.
#include "OrvaneShared/HelperProtocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orv;

std::string withoutLineFeed(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, ended by a line feed: " << line;
    return line.substr(0, line.size() - 1);
}

TEST(HelperProtocol, EveryRequestTheClientEncodesReachesTheHelperUnchanged) {
    std::string everyByte;
    for (int c = 0; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    const std::vector<HelperRequest> requests{
        InstallServiceRequest{"/usr/lib/orvane-server/bundle"},
        InstallServiceRequest{"/opt/a \"quoted\" b\\c/\xC3\xA9t\xC3\xA9\n"},
        InstallServiceRequest{""},
        UninstallServiceRequest{},
        SaveApiAuthRequest{R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})"},
        SaveApiAuthRequest{""},
        SaveApiAuthRequest{everyByte},
        SaveApiAuthRequest{"{}", true},
        ListDeviceTokensRequest{},
        RevokeDeviceTokenRequest{"alice@laptop"},
        RevokeDeviceTokenRequest{"b\xC3\xB6"
                                 "b \"x\""},
    };
    for (const auto& request : requests) {
        const std::string line = HelperProtocol::encodeRequest(request);
        const auto decoded = HelperProtocol::decodeRequest(withoutLineFeed(line));
        ASSERT_TRUE(decoded) << line << ": " << decoded.error().description;
        EXPECT_EQ(*decoded, request) << line;
    }
    EXPECT_EQ(HelperProtocol::encodeRequest(UninstallServiceRequest{}),
              "{\"operation\":\"uninstallService\"}\n");
    EXPECT_EQ(HelperProtocol::encodeRequest(SaveApiAuthRequest{"{}"}),
              "{\"operation\":\"saveApiAuth\",\"jsonData\":\"e30=\"}\n");
    // A client that does not know about devices keeps the default: a new password ends them.
    EXPECT_EQ(HelperProtocol::decodeRequest(R"({"operation":"saveApiAuth","jsonData":"e30="})"),
              HelperRequest(SaveApiAuthRequest{"{}", false}));
}

TEST(HelperProtocol, LinesThatAreNoRequestGetAnInvalidRequestRecordSayingWhy) {
    struct Case {
        std::string line;
        std::string description;
    };
    const std::vector<Case> cases{
        {"hello", "Invalid request: not JSON (syntax error)"},
        {"", "Invalid request: not JSON (incomplete JSON)"},
        {"{\"operation\":\"uninstallService\"", "Invalid request: not JSON (incomplete JSON)"},
        {"{\"operation\":\"uninstallService\"} {}", "Invalid request: not JSON (extra data)"},
        {"[\"uninstallService\"]", "Invalid request: not a JSON object"},
        {"{\"operation\":42}", "Invalid request: \"operation\" must be a string"},
        {"{\"operation\":null}", "Invalid request: \"operation\" must be a string"},
        {"{\"operation\":\"reboot\"}", "Unknown operation: reboot"},
        {"{\"operation\":\"UninstallService\"}", "Unknown operation: UninstallService"},
        {"{\"operation\":\"installService\"}",
         "Invalid request: \"appBundlePath\" must be a string"},
        {"{\"operation\":\"installService\",\"appBundlePath\":[\"/x\"]}",
         "Invalid request: \"appBundlePath\" must be a string"},
        {"{\"operation\":\"saveApiAuth\"}", "Invalid request: \"jsonData\" must be a string"},
        {"{\"operation\":\"saveApiAuth\",\"jsonData\":\"a b\"}",
         "Invalid request: \"jsonData\" is not valid base64"},
        {"{\"operation\":\"saveApiAuth\",\"jsonData\":\"e30\"}",
         "Invalid request: \"jsonData\" is not valid base64"},
        {"{\"operation\":\"saveApiAuth\",\"jsonData\":\"e30=\",\"keepDeviceTokens\":1}",
         "Invalid request: \"keepDeviceTokens\" must be a boolean"},
        {"{\"operation\":\"revokeDeviceToken\"}", "Invalid request: \"name\" must be a string"},
        {"{\"operation\":\"revokeDeviceToken\",\"name\":null}",
         "Invalid request: \"name\" must be a string"},
    };
    for (const auto& c : cases) {
        const auto decoded = HelperProtocol::decodeRequest(c.line);
        ASSERT_FALSE(decoded) << c.line;
        EXPECT_EQ(decoded.error(), makeHelperError(HelperErrorCode::invalidRequest, c.description))
            << c.line;
    }
}

// A request is JSON as RFC 8259 has it, read by the same parser as every other JSON of the
// system: strict UTF-8, no trailing commas or leading zeros, at most 32 levels. Members the
// helper does not know are ignored, whatever they hold.
TEST(HelperProtocol, RequestsAreStrictJson) {
    struct Case {
        std::string member; // the value of a member that is otherwise ignored
        bool valid;
    };
    const std::vector<Case> cases{
        {R"({"a":[1,-0.5e+3,true,false,null,"x"],"b":{}})", true},
        {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")", true},
        {" \t\r\n{} ", true},
        {"\"\xC3\xA9\"", true},
        {"{\"a\":1,}", false}, // trailing comma
        {"[1,]", false},
        {"01", false}, // leading zero
        {"1.", false},
        {"-", false},
        {"{'a':1}", false},
        {"{\"a\" 1}", false},
        {"\"\\x\"", false},              // unknown escape
        {"\"\x01\"", false},             // raw control character
        {"\"\xC0\xAF\"", false},         // overlong form
        {"\"\xED\xA0\x80\"", false},     // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", false}, // above U+10FFFF
        {"\"\xFF\"", false},
        {"\"abc", false},
        {"nul", false},
        {std::string(40, '[') + std::string(40, ']'), false}, // deeper than the limit
        {std::string(20, '[') + std::string(20, ']'), true},
    };
    for (const auto& c : cases) {
        const std::string line = "{\"operation\":\"uninstallService\",\"x\":" + c.member + "}";
        const auto decoded = HelperProtocol::decodeRequest(line);
        EXPECT_EQ(decoded.has_value(), c.valid) << c.member;
        if (decoded) {
            EXPECT_TRUE(std::holds_alternative<UninstallServiceRequest>(*decoded));
        }
    }
    // White space around the object, a carriage return from a terminal included, is JSON's.
    EXPECT_TRUE(HelperProtocol::decodeRequest("  {\"operation\":\"uninstallService\"}\r"));
}

TEST(HelperProtocol, EveryReplyIsOneJsonLineTheClientReadsBack) {
    struct Case {
        std::optional<HelperErrorRecord> error;
        std::optional<HelperErrorRecord> read; // what the client sees
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {makeHelperError(HelperErrorCode::missingResource, "Missing bundled resource: orv-helper"),
         makeHelperError(HelperErrorCode::missingResource, "Missing bundled resource: orv-helper")},
        {HelperErrorRecord{"posix", 30, "Read-only file system: /etc/\"x\"\n\t\x01"},
         HelperErrorRecord{"posix", 30, "Read-only file system: /etc/\"x\"\n\t\x01"}},
        {HelperErrorRecord{"posix", 2, "caf\xC3\xA9 bad \xFF\xC3"},
         HelperErrorRecord{"posix", 2, "caf\xC3\xA9 bad \xEF\xBF\xBD\xEF\xBF\xBD"}},
        {HelperErrorRecord{"d\xFF", -7, ""}, HelperErrorRecord{"d\xEF\xBF\xBD", -7, ""}},
    };
    for (const auto& c : cases) {
        const std::string line = HelperProtocol::encodeReply(c.error);
        const auto read = HelperProtocol::decodeReply(withoutLineFeed(line));
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(read->error, c.read) << line;
    }
    EXPECT_EQ(HelperProtocol::encodeReply(std::nullopt), "{\"ok\":true}\n");

    // The list of paired devices.
    const std::vector<DeviceTokenListing> devices{
        {"alice@laptop", "2030-01-02T03:04:05Z", "2030-01-03T00:00:00Z"},
        {"b\xC3\xB6"
         "b",
         "2030-01-04T00:00:00Z", std::nullopt},
    };
    for (const auto& listed : {devices, std::vector<DeviceTokenListing>{}}) {
        const std::string line = HelperProtocol::encodeDeviceTokensReply(listed);
        const auto read = HelperProtocol::decodeReply(withoutLineFeed(line));
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(*read, (HelperReply{std::nullopt, listed})) << line;
    }
}

TEST(HelperProtocol, TheClientRefusesWhatIsNoReply) {
    for (const std::string line : {
             "",
             "ok",
             "[]",
             "{}",
             "{\"ok\":1}",
             "{\"ok\":\"true\"}",
             "{\"ok\":false}",
             "{\"ok\":false,\"error\":\"boom\"}",
             "{\"ok\":false,\"error\":{\"domain\":\"posix\",\"code\":2}}",
             "{\"ok\":false,\"error\":{\"domain\":\"posix\",\"code\":2.5,\"description\":\"x\"}}",
             "{\"ok\":false,\"error\":{\"domain\":1,\"code\":2,\"description\":\"x\"}}",
             "{\"ok\":true} trailing",
             "{\"ok\":true,\"tokens\":{}}",
             "{\"ok\":true,\"tokens\":[{\"name\":\"a\"}]}",
             "{\"ok\":true,\"tokens\":[{\"name\":\"a\",\"created\":\"t\",\"lastUsed\":1}]}",
         }) {
        EXPECT_FALSE(HelperProtocol::decodeReply(line)) << line;
    }
    EXPECT_EQ(HelperProtocol::decodeReply("{\"ok\":true,\"extra\":[1]}"), HelperReply{});
}

} // namespace
