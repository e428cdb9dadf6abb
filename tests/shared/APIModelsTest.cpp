#include "OrvaneShared/APIModels.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <functional>

#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

namespace orv {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

template <class T> std::string encoded(const T& value) {
    auto text = APIJSON::encode(value);
    EXPECT_TRUE(text.has_value());
    return text.value_or("<failed>");
}

TEST(APIModels, RecordsEncodeWithSortedKeysAndOmittedOptionals) {
    struct Case {
        std::string name;
        std::string actual;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"status", encoded(StatusResponse(true)), R"({"status":true})"},
        {"version", encoded(VersionResponse("2.0.0")), R"({"version":"2.0.0"})"},
        {"error", encoded(ErrorResponse(false, "Invalid duration.")),
         R"({"error":"Invalid duration.","status":false})"},
        {"battery only available", encoded(BatteryInfo(true)), R"({"available":true})"},
        {"battery full", encoded(BatteryInfo(true, 80, false, true)),
         R"({"available":true,"charging":false,"onAcPower":true,"percent":80})"},
        {"keep-awake without expiry", encoded(KeepAwakeInfo(true)),
         R"({"active":true,"expiresAt":null})"},
        {"keep-awake with expiry", encoded(KeepAwakeInfo(true, "2026-03-05T10:00:00Z")),
         R"({"active":true,"expiresAt":"2026-03-05T10:00:00Z"})"},
        {"control info",
         encoded(ControlInfoResponse(true, BatteryInfo(true, 55, true, true),
                                     KeepAwakeInfo(true, "2026-03-05T10:00:00Z"))),
         R"({"battery":{"available":true,"charging":true,"onAcPower":true,"percent":55},)"
         R"("keepAwake":{"active":true,"expiresAt":"2026-03-05T10:00:00Z"},)"
         R"("pendingPower":null,"session":null,"status":true})"},
        {"placeholder", encoded(ControlInfoResponse::placeholder),
         R"({"battery":{"available":false},"keepAwake":{"active":false,"expiresAt":null},)"
         R"("pendingPower":null,"session":null,"status":true})"},
        {"control info with a pending action",
         encoded(ControlInfoResponse(true, BatteryInfo(false), KeepAwakeInfo(false),
                                     PendingPowerAction(7, "reboot", "2026-03-05T10:05:00Z",
                                                        "2026-03-05T10:00:00Z",
                                                        "[IPv4]192.168.1.20:52344"))),
         R"({"battery":{"available":false},"keepAwake":{"active":false,"expiresAt":null},)"
         R"("pendingPower":{"action":"reboot","client":"[IPv4]192.168.1.20:52344",)"
         R"("dueAt":"2026-03-05T10:05:00Z","id":7,"requestedAt":"2026-03-05T10:00:00Z"},)"
         R"("session":null,"status":true})"},
        {"control info with somebody at the screen",
         encoded(ControlInfoResponse(true, BatteryInfo(false), KeepAwakeInfo(false), std::nullopt,
                                     SessionInfo("ann", false, 42, "2026-03-05T08:00:00Z"))),
         R"({"battery":{"available":false},"keepAwake":{"active":false,"expiresAt":null},)"
         R"("pendingPower":null,"session":{"activeSince":"2026-03-05T08:00:00Z",)"
         R"("idleSeconds":42,"locked":false,"user":"ann"},"status":true})"},
        {"a session whose desktop says nothing", encoded(SessionInfo("ann")),
         R"({"activeSince":null,"idleSeconds":null,"locked":null,"user":"ann"})"},
        {"pending only if idle",
         encoded(PendingPowerAction(3, "sleep", "2026-03-05T10:05:00Z", "2026-03-05T10:00:00Z",
                                    "unknown", 600)),
         R"({"action":"sleep","client":"unknown","dueAt":"2026-03-05T10:05:00Z","id":3,)"
         R"("ifIdle":600,"requestedAt":"2026-03-05T10:00:00Z"})"},
        {"only if idle", encoded(PowerTimeoutRequest(60, std::nullopt, 600)),
         R"({"ifIdle":600,"timeout":60})"},
        {"message", encoded(ScreenMessageRequest("Back in 5", "Note")),
         R"({"message":"Back in 5","title":"Note"})"},
        {"message without title", encoded(ScreenMessageRequest("a/b")), R"({"message":"a\/b"})"},
        {"nothing pending", encoded(PendingPowerResponse(true, {})),
         R"({"pending":[],"status":true})"},
        {"two pending, in the order given",
         encoded(PendingPowerResponse(true,
                                      {PendingPowerAction(2, "lock", "2026-03-05T10:01:00Z",
                                                          "2026-03-05T10:00:00Z", "[IPv6]::1:4000"),
                                       PendingPowerAction(1, "shutdown", "2026-03-05T11:00:00Z",
                                                          "2026-03-05T09:00:00Z", "unknown")})),
         R"({"pending":[{"action":"lock","client":"[IPv6]::1:4000","dueAt":"2026-03-05T10:01:00Z",)"
         R"("id":2,"requestedAt":"2026-03-05T10:00:00Z"},{"action":"shutdown","client":"unknown",)"
         R"("dueAt":"2026-03-05T11:00:00Z","id":1,"requestedAt":"2026-03-05T09:00:00Z"}],)"
         R"("status":true})"},
        {"server info",
         encoded(ServerInfoResponse("Anna's \"Studio\"", "studio-2.local", true, "2.0.0")),
         R"({"computerName":"Anna's \"Studio\"","dryRun":true,"localName":"studio-2.local",)"
         R"("version":"2.0.0"})"},
        {"server info without a local name",
         encoded(ServerInfoResponse("Mac", std::nullopt, false, "2.0.0")),
         R"({"computerName":"Mac","dryRun":false,"version":"2.0.0"})"},
        {"cancel all", encoded(PowerCancelRequest()), "{}"},
        {"cancel one", encoded(PowerCancelRequest(12)), R"({"id":12})"},
        {"cancelled", encoded(PowerCancelResponse(true, 3)), R"({"cancelled":3,"status":true})"},
        {"forced", encoded(PowerTimeoutRequest(60, true)), R"({"force":true,"timeout":60})"},
        {"duration absent", encoded(KeepAwakeDurationRequest()), "{}"},
        {"duration", encoded(KeepAwakeDurationRequest(3600)), R"({"duration":3600})"},
        {"timeout absent", encoded(PowerTimeoutRequest()), "{}"},
        {"timeout negative", encoded(PowerTimeoutRequest(-5)), R"({"timeout":-5})"},
        {"extreme integers", encoded(BatteryInfo(false, int64Min)),
         R"({"available":false,"percent":-9223372036854775808})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(APIModels, PlaceholderHoldsNoBatteryAndNoKeepAwake) {
    const ControlInfoResponse& placeholder = ControlInfoResponse::placeholder;
    EXPECT_TRUE(placeholder.status);
    EXPECT_FALSE(placeholder.battery.available);
    EXPECT_FALSE(placeholder.battery.percent || placeholder.battery.charging ||
                 placeholder.battery.onAcPower);
    EXPECT_FALSE(placeholder.keepAwake.active);
    EXPECT_FALSE(placeholder.keepAwake.expiresAt);
}

TEST(APIJSONEncoder, EscapesSlashesAndControlCharacters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a/b", R"("a\/b")"},
        {"http://host/path", R"("http:\/\/host\/path")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "\"Caf\xC3\xA9 \xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(encoded(ErrorResponse(false, c.text)),
                  R"({"error":)" + c.expected + R"(,"status":false})");
        // Keys get the same treatment.
        boost::json::object object;
        object[c.text] = 1;
        EXPECT_EQ(APIJSON::encoder().encodeValue(object), "{" + c.expected + ":1}");
    }
}

TEST(APIJSONEncoder, SortsKeysByByteOrderAtEveryLevel) {
    boost::json::value value = APIJSON::decoder()
                                   .parse(R"({"b":1,"a":[{"z":true,"y":null}],)"
                                          R"("B":{"\u00e9":1,"e":2},"aa":1.5,"":0})")
                                   .value();
    EXPECT_EQ(APIJSON::encoder().encodeValue(value),
              "{\"\":0,\"B\":{\"e\":2,\"\xC3\xA9\":1},\"a\":[{\"y\":null,\"z\":true}],"
              "\"aa\":1.5,\"b\":1}");
}

TEST(APIJSONEncoder, RefusesWhatJSONCannotCarry) {
    struct Case {
        std::string name;
        boost::json::value value;
        JSONError error;
        std::string lossy;
    };
    const std::vector<Case> cases = {
        {"truncated sequence", boost::json::value("a\xC3"), JSONError::invalidUTF8,
         "\"a\xEF\xBF\xBD\""},
        {"overlong slash", boost::json::value("\xC0\xAF"), JSONError::invalidUTF8,
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", boost::json::value("\xED\xA0\x80"), JSONError::invalidUTF8,
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"above U+10FFFF", boost::json::value("\xF4\x90\x80\x80"), JSONError::invalidUTF8,
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"NaN", boost::json::value(std::nan("")), JSONError::nonFiniteNumber, "null"},
        {"infinity in array", boost::json::array{1, HUGE_VAL}, JSONError::nonFiniteNumber,
         "[1,null]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = APIJSON::encoder().encode(c.value);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(APIJSON::encode(c.value).has_value());
        EXPECT_EQ(APIJSON::encoder().encodeValue(c.value), c.lossy);
    }
    // A record holding invalid UTF-8 gives no bytes at all.
    EXPECT_FALSE(APIJSON::encode(ErrorResponse(false, "bad \xFF")).has_value());
}

// Decodes `body` as T and gives the error, or no error on success.
template <class T> std::function<std::error_code(const std::string&)> decodeError() {
    return [](const std::string& body) {
        auto result = APIJSON::decoder().decode<T>(body);
        return result ? std::error_code() : result.error();
    };
}

TEST(APIJSONDecoder, DecodingIsStrict) {
    struct Case {
        std::string name;
        std::function<std::error_code(const std::string&)> decode;
        std::string body;
        std::error_code expected; // empty: decoding succeeds
    };
    const auto status = decodeError<StatusResponse>();
    const auto error = decodeError<ErrorResponse>();
    const auto version = decodeError<VersionResponse>();
    const auto duration = decodeError<KeepAwakeDurationRequest>();
    const auto timeout = decodeError<PowerTimeoutRequest>();
    const auto keepAwake = decodeError<KeepAwakeInfo>();
    const auto info = decodeError<ControlInfoResponse>();
    const auto pending = decodeError<PendingPowerResponse>();
    const auto cancel = decodeError<PowerCancelRequest>();
    const auto server = decodeError<ServerInfoResponse>();
    const auto cancelled = decodeError<PowerCancelResponse>();
    const auto message = decodeError<ScreenMessageRequest>();
    const std::error_code ok;
    const std::string entry = R"({"id":1,"action":"sleep","dueAt":"2026-03-05T10:00:00Z",)"
                              R"("requestedAt":"2026-03-05T09:00:00Z","client":"unknown"})";
    const std::vector<Case> cases = {
        // Syntax.
        {"empty body", duration, "", JSONError::invalidJSON},
        {"unterminated", duration, R"({"duration":1)", JSONError::invalidJSON},
        {"trailing comma", duration, R"({"duration":1,})", JSONError::invalidJSON},
        {"trailing text", duration, R"({"duration":1} x)", JSONError::invalidJSON},
        {"comment", duration, "// note\n{}", JSONError::invalidJSON},
        {"invalid UTF-8", version, "{\"version\":\"\xFF\"}", JSONError::invalidJSON},
        {"surrounding white space", duration, " \n{\"duration\":1}\n ", ok},
        // Shape.
        {"array body", duration, "[]", JSONError::typeMismatch},
        {"string body", timeout, R"("5")", JSONError::typeMismatch},
        {"null body", timeout, "null", JSONError::typeMismatch},
        // Required fields.
        {"missing status", status, "{}", JSONError::missingKey},
        {"null status", status, R"({"status":null})", JSONError::nullValue},
        {"status as number", status, R"({"status":1})", JSONError::typeMismatch},
        {"status as text", status, R"({"status":"true"})", JSONError::typeMismatch},
        {"keys are case-sensitive", status, R"({"Status":true})", JSONError::missingKey},
        {"unknown keys ignored", status, R"({"status":true,"extra":[1,{"x":null}]})", ok},
        {"error text null", error, R"({"status":false,"error":null})", JSONError::nullValue},
        {"error text as number", error, R"({"status":false,"error":5})", JSONError::typeMismatch},
        {"version as number", version, R"({"version":2})", JSONError::typeMismatch},
        // Integers.
        {"duration as text", duration, R"({"duration":"10"})", JSONError::typeMismatch},
        {"timeout as text", timeout, R"({"timeout":"5"})", JSONError::typeMismatch},
        {"duration as bool", duration, R"({"duration":true})", JSONError::typeMismatch},
        // Seconds: any whole number in any form, clamped to signed 64 bits; never a fraction.
        {"duration fraction", duration, R"({"duration":1.5})", JSONError::notAnInteger},
        {"timeout fraction", timeout, R"({"timeout":30.5})", JSONError::notAnInteger},
        {"duration zero fraction", duration, R"({"duration":10.0})", ok},
        {"duration exponent", duration, R"({"duration":1e1})", ok},
        {"int64 max", duration, R"({"duration":9223372036854775807})", ok},
        {"int64 min", timeout, R"({"timeout":-9223372036854775808})", ok},
        {"above int64", duration, R"({"duration":9223372036854775808})", ok},
        {"above uint64", timeout, R"({"timeout":18446744073709551616})", ok},
        {"below int64", timeout, R"({"timeout":-9223372036854775809})", ok},
        {"huge exponent", timeout, R"({"timeout":1e300})", ok},
        {"timeout as object", timeout, R"({"timeout":{"seconds":5}})", JSONError::typeMismatch},
        // Optional fields.
        {"duration null", duration, R"({"duration":null})", ok},
        {"expiresAt missing", keepAwake, R"({"active":true})", ok},
        {"expiresAt as number", keepAwake, R"({"active":true,"expiresAt":5})",
         JSONError::typeMismatch},
        {"server info without a local name", server,
         R"({"computerName":"Mac","dryRun":false,"version":"2.0.0"})", ok},
        {"server info without dryRun", server, R"({"computerName":"Mac","version":"2.0.0"})",
         JSONError::missingKey},
        {"server info local name as number", server,
         R"({"computerName":"Mac","localName":1,"dryRun":false,"version":"2.0.0"})",
         JSONError::typeMismatch},
        // Nested records.
        {"control info complete", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false}})", ok},
        {"control info without keepAwake", info, R"({"status":true,"battery":{"available":false}})",
         JSONError::missingKey},
        {"control info null battery", info,
         R"({"status":true,"battery":null,"keepAwake":{"active":false}})", JSONError::nullValue},
        {"battery as array", info, R"({"status":true,"battery":[],"keepAwake":{"active":false}})",
         JSONError::typeMismatch},
        {"battery without available", info,
         R"({"status":true,"battery":{"percent":5},"keepAwake":{"active":false}})",
         JSONError::missingKey},
        {"battery percent as text", info,
         R"({"status":true,"battery":{"available":true,"percent":"50"},)"
         R"("keepAwake":{"active":false}})",
         JSONError::typeMismatch},
        {"control info of an older server", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false}})", ok},
        {"control info pending action", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false},)"
         R"("pendingPower":)" +
             entry + "}",
         ok},
        {"control info pending action as text", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false},)"
         R"("pendingPower":"reboot"})",
         JSONError::typeMismatch},
        // The pending list, the cancel request and its answer.
        {"pending list", pending, R"({"status":true,"pending":[)" + entry + "," + entry + "]}", ok},
        {"pending list missing", pending, R"({"status":true})", JSONError::missingKey},
        {"pending list as object", pending, R"({"status":true,"pending":{}})",
         JSONError::typeMismatch},
        {"pending entry without id", pending,
         R"({"status":true,"pending":[{"action":"sleep","dueAt":"x","requestedAt":"y",)"
         R"("client":"z"}]})",
         JSONError::missingKey},
        {"pending entry id as text", pending,
         R"({"status":true,"pending":[{"id":"1","action":"sleep","dueAt":"x",)"
         R"("requestedAt":"y","client":"z"}]})",
         JSONError::typeMismatch},
        {"cancel everything", cancel, "{}", ok},
        {"cancel with a null id", cancel, R"({"id":null})", ok},
        {"cancel one", cancel, R"({"id":3})", ok},
        {"cancel id as text", cancel, R"({"id":"3"})", JSONError::typeMismatch},
        {"cancel id with a fraction", cancel, R"({"id":3.5})", JSONError::notAnInteger},
        {"cancel id written as a float", cancel, R"({"id":3.0})", JSONError::notAnInteger},
        {"cancel id beyond 64 bits", cancel, R"({"id":9223372036854775808})",
         JSONError::integerOutOfRange},
        {"cancel body as array", cancel, "[3]", JSONError::typeMismatch},
        {"cancelled count", cancelled, R"({"status":true,"cancelled":0})", ok},
        {"cancelled count missing", cancelled, R"({"status":true})", JSONError::missingKey},
        // The power request's force flag.
        {"force", timeout, R"({"timeout":5,"force":true})", ok},
        {"force null", timeout, R"({"force":null})", ok},
        {"force as text", timeout, R"({"force":"true"})", JSONError::typeMismatch},
        {"force as number", timeout, R"({"force":1})", JSONError::typeMismatch},
        // Only if idle: a whole number of seconds, 0 or more.
        {"ifIdle", timeout, R"({"ifIdle":600})", ok},
        {"ifIdle zero", timeout, R"({"ifIdle":0})", ok},
        {"ifIdle written as a float", timeout, R"({"ifIdle":6e2})", ok},
        {"ifIdle null", timeout, R"({"ifIdle":null})", ok},
        {"ifIdle negative", timeout, R"({"ifIdle":-1})", JSONError::integerOutOfRange},
        {"ifIdle fraction", timeout, R"({"ifIdle":0.5})", JSONError::notAnInteger},
        {"ifIdle as text", timeout, R"({"ifIdle":"600"})", JSONError::typeMismatch},
        {"ifIdle as bool", timeout, R"({"ifIdle":true})", JSONError::typeMismatch},
        // Who is at the screen.
        {"control info nobody at the screen", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false},)"
         R"("session":null})",
         ok},
        {"control info somebody", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false},)"
         R"("session":{"user":"ann","locked":null,"idleSeconds":null,"activeSince":null}})",
         ok},
        {"session without user", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false},)"
         R"("session":{"locked":true}})",
         JSONError::missingKey},
        {"session locked as text", info,
         R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false},)"
         R"("session":{"user":"ann","locked":"yes"}})",
         JSONError::typeMismatch},
        // A message to the screen: types only (its texts are checked by `problem`).
        {"message", message, R"({"message":"hi"})", ok},
        {"message with title", message, R"({"title":"t","message":"hi"})", ok},
        {"message with a null title", message, R"({"title":null,"message":"hi"})", ok},
        {"message missing", message, R"({"title":"t"})", JSONError::missingKey},
        {"message null", message, R"({"message":null})", JSONError::nullValue},
        {"message as number", message, R"({"message":5})", JSONError::typeMismatch},
        {"title as array", message, R"({"title":["t"],"message":"hi"})", JSONError::typeMismatch},
    };
    for (const Case& c : cases) {
        const std::error_code actual = c.decode(c.body);
        EXPECT_EQ(actual, c.expected) << c.name << ": got " << actual.message();
    }
}

template <class T> std::function<std::error_code(const std::string&)> requestError() {
    return [](const std::string& body) {
        auto result = APIJSON::decoder().decodeRequest<T>(body);
        return result ? std::error_code() : result.error();
    };
}

// A request body holds only its own keys, each once; what an answer may carry beyond its keys
// is no excuse for a request.
TEST(APIJSONDecoder, RequestBodiesHoldOnlyTheirKeysEachOnce) {
    struct Case {
        std::string body;
        std::function<std::error_code(const std::string&)> decode;
        std::error_code expected; // empty: decoding succeeds
    };
    const auto duration = requestError<KeepAwakeDurationRequest>();
    const auto timeout = requestError<PowerTimeoutRequest>();
    const auto cancel = requestError<PowerCancelRequest>();
    const auto pairing = requestError<DeviceTokenRequest>();
    const std::error_code ok;
    const std::vector<Case> cases = {
        {"{}", timeout, ok},
        {R"({"timeout":5,"force":true})", timeout, ok},
        {R"({"force":null})", timeout, ok},
        {R"({"duration":60})", duration, ok},
        {R"({"id":null})", cancel, ok},
        {R"({"Timeout":300})", timeout, JSONError::unknownKey},
        {R"({"delay":300})", timeout, JSONError::unknownKey},
        {R"({"timeout":1,"duration":1})", timeout, JSONError::unknownKey},
        {R"({"duration":60})", timeout, JSONError::unknownKey},
        {R"({"timeout\u0000":1})", timeout, JSONError::unknownKey},
        {R"({"":1})", timeout, JSONError::unknownKey},
        {R"({"Duration":60})", duration, JSONError::unknownKey},
        {R"({"ID":3})", cancel, JSONError::unknownKey},
        {R"({"timeout":300,"timeout":0})", timeout, JSONError::duplicateKey},
        {R"({"force":true,"timeout":1,"force":true})", timeout, JSONError::duplicateKey},
        {R"({"duration":60,"duration":60})", duration, JSONError::duplicateKey},
        {R"({"id":3,"id":4})", cancel, JSONError::duplicateKey},
        // Written differently, the same key.
        {R"({"id":3,"\u0069d":4})", cancel, JSONError::duplicateKey},
        // At any depth, and before the record's own rules.
        {R"({"timeout":{"a":1,"a":2}})", timeout, JSONError::duplicateKey},
        {R"({"timeout":[{"a":1},{"a":2}]})", timeout, JSONError::typeMismatch},
        {R"({"timeout":"5"})", timeout, JSONError::typeMismatch},
        {R"({"timeout":5)", timeout, JSONError::invalidJSON},
        {"[]", timeout, JSONError::typeMismatch},
        {R"({"name":"alice@laptop"})", pairing, ok},
        {"{}", pairing, JSONError::missingKey},
        {R"({"name":"a","name":"b"})", pairing, JSONError::duplicateKey},
        {R"({"name":"a","admin":true})", pairing, JSONError::unknownKey},
        {R"({"Name":"a"})", pairing, JSONError::unknownKey},
        {R"({"name":7})", pairing, JSONError::typeMismatch},
    };
    for (const Case& c : cases) {
        const std::error_code actual = c.decode(c.body);
        EXPECT_EQ(actual, c.expected) << c.body << ": got " << actual.message();
    }

    // Every key a request writes is one it may hold: a field added without its key fails here.
    const auto readsBack = [](const auto& request) {
        using Request = std::decay_t<decltype(request)>;
        const auto text = APIJSON::encoder().encode(request);
        return text && APIJSON::decoder().decodeRequest<Request>(*text).has_value();
    };
    EXPECT_TRUE(readsBack(PowerTimeoutRequest(30, true)));
    EXPECT_TRUE(readsBack(KeepAwakeDurationRequest(60)));
    EXPECT_TRUE(readsBack(PowerCancelRequest(3)));
    EXPECT_TRUE(readsBack(DeviceTokenRequest("alice@laptop")));
}

TEST(APIJSONDecoder, WholeSecondsInAnyFormAreThatNumber) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {R"({"timeout":30})", 30},
        {R"({"timeout":30.0})", 30},
        {R"({"timeout":3e1})", 30},
        {R"({"timeout":-0.0})", 0},
        {R"({"timeout":-5e0})", -5},
        {R"({"timeout":1e19})", most},
        {R"({"timeout":-1e308})", least},
        {R"({"timeout":18446744073709551615})", most},
        {R"({"timeout":null})", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        const auto decoded = PowerTimeoutRequest::fromJSON(boost::json::parse(body));
        ASSERT_TRUE(decoded.has_value()) << body;
        EXPECT_EQ(decoded->timeout, expected) << body;
        // The same rule for a keep-awake duration.
        std::string asDuration = body;
        if (const auto at = asDuration.find("timeout"); at != std::string::npos)
            asDuration.replace(at, 7, "duration");
        const auto duration = KeepAwakeDurationRequest::fromJSON(boost::json::parse(asDuration));
        ASSERT_TRUE(duration.has_value()) << body;
        EXPECT_EQ(duration->duration, expected) << body;
    }
}

TEST(APIJSONDecoder, ErrorsHaveReadableMessages) {
    auto result = APIJSON::decoder().decode<StatusResponse>("{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().category().name(), std::string("orv.JSON"));
    EXPECT_EQ(result.error().message(), "A required JSON key is missing.");
}

TEST(APIJSONDecoder, RecordsSurviveARoundTrip) {
    const ControlInfoResponse info(true, BatteryInfo(true, 100, false, true),
                                   KeepAwakeInfo(true, "2026-03-05T10:00:00Z"));
    auto decoded = APIJSON::decoder().decode<ControlInfoResponse>(encoded(info));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->battery.percent, 100);
    EXPECT_EQ(decoded->battery.charging, false);
    EXPECT_EQ(decoded->battery.onAcPower, true);
    EXPECT_EQ(decoded->keepAwake.expiresAt, "2026-03-05T10:00:00Z");
    EXPECT_EQ(encoded(*decoded), encoded(info));

    auto placeholder =
        APIJSON::decoder().decode<ControlInfoResponse>(encoded(ControlInfoResponse::placeholder));
    ASSERT_TRUE(placeholder.has_value());
    EXPECT_FALSE(placeholder->battery.percent.has_value());
    EXPECT_FALSE(placeholder->keepAwake.expiresAt.has_value());

    const PendingPowerAction due(9, "shutdown", "2026-03-05T10:05:00Z", "2026-03-05T10:00:00Z",
                                 "[IPv4]192.168.1.20:52344");
    const ControlInfoResponse withPending(true, BatteryInfo(false), KeepAwakeInfo(false), due);
    auto pendingInfo = APIJSON::decoder().decode<ControlInfoResponse>(encoded(withPending));
    ASSERT_TRUE(pendingInfo.has_value());
    EXPECT_EQ(pendingInfo->pendingPower, due);
    auto list = APIJSON::decoder().decode<PendingPowerResponse>(
        encoded(PendingPowerResponse(true, {due, due})));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->pending, (std::vector<PendingPowerAction>{due, due}));

    // Who is at the screen, and whether the server said anything about it at all.
    const ControlInfoResponse withSession(true, BatteryInfo(false), KeepAwakeInfo(false),
                                          std::nullopt,
                                          SessionInfo("ann", std::nullopt, 0, std::nullopt));
    auto sessionInfo = APIJSON::decoder().decode<ControlInfoResponse>(encoded(withSession));
    ASSERT_TRUE(sessionInfo.has_value());
    EXPECT_EQ(sessionInfo->session, withSession.session);
    EXPECT_TRUE(sessionInfo->sessionReported);
    EXPECT_TRUE(placeholder->sessionReported);
    EXPECT_FALSE(placeholder->session.has_value());
    auto older = APIJSON::decoder().decode<ControlInfoResponse>(
        R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false}})");
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(older->sessionReported);

    auto error = APIJSON::decoder().decode<ErrorResponse>(encoded(ErrorResponse(false, "a/b\n")));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error, "a/b\n");
}

// The texts of a message: plain, not empty, within their length in code points (so a
// character of several bytes counts once), line breaks and tabs only in the message.
TEST(ScreenMessageRequest, TextsAreCheckedAsThePersonAtTheScreenWouldSeeThem) {
    const std::string euro = "\u20ac";         // 3 bytes, 1 code point
    const std::string grinning = "\U0001F600"; // 4 bytes
    struct Case {
        std::string name;
        ScreenMessageRequest request;
        std::optional<std::string> problem;
    };
    const auto repeated = [](const std::string& text, std::size_t times) {
        std::string result;
        for (std::size_t i = 0; i < times; ++i)
            result += text;
        return result;
    };
    const std::vector<Case> cases = {
        {"plain", ScreenMessageRequest("Backup at 22:00", "Admin"), std::nullopt},
        {"no title", ScreenMessageRequest("hi"), std::nullopt},
        {"markup is text like any other", ScreenMessageRequest("<b>a & b</b>"), std::nullopt},
        {"lines and tabs in the message", ScreenMessageRequest("one\r\ntwo\tthree"), std::nullopt},
        {"1000 characters of 3 bytes", ScreenMessageRequest(repeated(euro, 1000)), std::nullopt},
        {"1001 characters", ScreenMessageRequest(repeated("a", 1001)),
         "Invalid message: longer than 1000 characters"},
        {"1001 characters of 4 bytes", ScreenMessageRequest(repeated(grinning, 1001)),
         "Invalid message: longer than 1000 characters"},
        {"100-character title", ScreenMessageRequest("m", repeated(euro, 100)), std::nullopt},
        {"101-character title", ScreenMessageRequest("m", repeated("t", 101)),
         "Invalid title: longer than 100 characters"},
        {"empty message", ScreenMessageRequest(""), "Invalid message: empty"},
        {"white space only", ScreenMessageRequest(" \n\t "), "Invalid message: empty"},
        {"empty title", ScreenMessageRequest("m", ""), "Invalid title: empty"},
        {"NUL in the message", ScreenMessageRequest(std::string("a\0b", 3)),
         "Invalid message: control characters"},
        {"escape in the message", ScreenMessageRequest("\x1b[2J"),
         "Invalid message: control characters"},
        {"C1 control in the message", ScreenMessageRequest("a\u0085b"),
         "Invalid message: control characters"},
        {"DEL in the message", ScreenMessageRequest("a\x7f"),
         "Invalid message: control characters"},
        {"line break in the title", ScreenMessageRequest("m", "a\nb"),
         "Invalid title: control characters"},
        {"ill-formed UTF-8", ScreenMessageRequest("\xC3("), "Invalid message: not valid UTF-8"},
        {"the title is checked first", ScreenMessageRequest("", "a\tb"),
         "Invalid title: control characters"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.request.problem(), c.problem) << c.name;
    EXPECT_EQ(codePointCount("a" + euro + grinning), 3u);
    EXPECT_EQ(codePointCount("\xFF\xFE"), 2u);
}

TEST(KeepAwakeDurationRequest, ResolvesToAMode) {
    using Mode = KeepAwakeDurationMode;
    struct Case {
        std::string body; // empty: no request at all
        std::expected<Mode, std::error_code> expected;
    };
    const auto invalid = std::unexpected(make_error_code(KeepAwakeDurationError::invalidDuration));
    const std::vector<Case> cases = {
        {"", Mode::indefinite()},
        {"{}", Mode::indefinite()},
        {R"({"duration":null})", Mode::indefinite()},
        {R"({"duration":0})", Mode::off()},
        {R"({"duration":1})", Mode::timed(1)},
        {R"({"duration":3600})", Mode::timed(3600)},
        {R"({"duration":9223372036854775807})", Mode::timed(int64Max)},
        {R"({"duration":-1})", invalid},
        {R"({"duration":-9223372036854775808})", invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::optional<KeepAwakeDurationRequest> request;
        if (!c.body.empty()) {
            auto decoded = APIJSON::decoder().decode<KeepAwakeDurationRequest>(c.body);
            ASSERT_TRUE(decoded.has_value());
            request = *decoded;
        }
        EXPECT_EQ(KeepAwakeDurationRequest::resolvedMode(request), c.expected);
    }
    std::error_code code = KeepAwakeDurationError::invalidDuration;
    EXPECT_EQ(code, KeepAwakeDurationError::invalidDuration);
    EXPECT_FALSE(code.message().empty());
}

TEST(KeepAwakeDurationMode, EqualityComparesCaseAndSeconds) {
    using Mode = KeepAwakeDurationMode;
    EXPECT_EQ(Mode::timed(5), Mode::timed(5));
    EXPECT_NE(Mode::timed(5), Mode::timed(6));
    EXPECT_NE(Mode::indefinite(), Mode::off());
    EXPECT_NE(Mode::timed(1), Mode::indefinite());
    EXPECT_EQ(Mode::timed(42).seconds(), 42);
    EXPECT_EQ(Mode::timed(42).kind(), Mode::Kind::timed);
}

TEST(PowerTimeoutRequest, ResolvesToANonNegativeDelay) {
    struct Case {
        std::optional<PowerTimeoutRequest> request;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0},
        {PowerTimeoutRequest(), 0},
        {PowerTimeoutRequest(-5), 0},
        {PowerTimeoutRequest(int64Min), 0},
        {PowerTimeoutRequest(0), 0},
        {PowerTimeoutRequest(3600), 3600},
        {PowerTimeoutRequest(int64Max), int64Max},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PowerTimeoutRequest::resolvedTimeout(c.request), c.expected);
        EXPECT_FALSE(PowerTimeoutRequest::resolvedForce(c.request));
    }
    // Only an explicit true forces an action past an inhibitor.
    EXPECT_TRUE(PowerTimeoutRequest::resolvedForce(PowerTimeoutRequest(std::nullopt, true)));
    EXPECT_TRUE(PowerTimeoutRequest::resolvedForce(PowerTimeoutRequest(-5, true)));
    EXPECT_FALSE(PowerTimeoutRequest::resolvedForce(PowerTimeoutRequest(60, false)));
}

TEST(PowerAction, OnlyExactTextNamesAnAction) {
    const std::vector<std::pair<std::string, std::optional<PowerAction::Value>>> cases = {
        {"shutdown", PowerAction::shutdown},
        {"reboot", PowerAction::reboot},
        {"sleep", PowerAction::sleep},
        {"hibernate", PowerAction::hibernate},
        {"lock", PowerAction::lock},
        {"Shutdown", std::nullopt},
        {"LOCK", std::nullopt},
        {" sleep", std::nullopt},
        {"sleep ", std::nullopt},
        {"", std::nullopt},
        {"restart", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const std::optional<PowerAction> action = PowerAction::fromRawValue(text);
        ASSERT_EQ(action.has_value(), expected.has_value());
        if (action) {
            EXPECT_EQ(action->value(), *expected);
            EXPECT_EQ(action->rawValue(), text);
        }
    }
}

TEST(MediaKey, OnlyExactTextNamesAKey) {
    const std::vector<std::pair<std::string, std::optional<MediaKey::Value>>> cases = {
        {"play", MediaKey::play},
        {"pause", MediaKey::pause},
        {"stop", MediaKey::stop},
        {"next", MediaKey::next},
        {"previous", MediaKey::previous},
        {"volume-up", MediaKey::volumeUp},
        {"volume-down", MediaKey::volumeDown},
        {"mute", MediaKey::mute},
        {"volumeUp", std::nullopt},
        {"Volume-Up", std::nullopt},
        {"VOLUME-DOWN", std::nullopt},
        {"volume_up", std::nullopt},
        {"Play", std::nullopt},
        {"play ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        for (const auto& key : {MediaKey::fromRawValue(text), MediaKey::fromApiPath(text)}) {
            ASSERT_EQ(key.has_value(), expected.has_value());
            if (key) {
                EXPECT_EQ(key->value(), *expected);
                EXPECT_EQ(key->rawValue(), text);
                EXPECT_EQ(key->apiPath(), text);
            }
        }
    }
}

TEST(MediaKey, AllCasesInDeclarationOrder) {
    std::vector<std::string> texts;
    for (MediaKey key : MediaKey::allCases) {
        texts.emplace_back(key.rawValue());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"play", "pause", "stop", "next", "previous",
                                               "volume-up", "volume-down", "mute"}));
}

} // namespace
} // namespace orv
