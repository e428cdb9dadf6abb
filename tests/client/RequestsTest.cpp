// What each command sends, how the answers read as result lines and exit statuses, the
// numbers of seconds orvane takes, and where the password comes from.
#include "Requests.hpp"
#include "Password.hpp"
#include "ServerTable.hpp"
#include "TerminalText.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using namespace orv::client;
using orv::KeepAwakeDurationMode;
using orv::MediaKey;
using orv::PowerAction;

Command power(PowerAction action, std::optional<std::int64_t> delay = std::nullopt) {
    Command command(Command::Kind::power);
    command.action = action;
    command.delaySeconds = delay;
    return command;
}

Command keepAwake(KeepAwakeDurationMode mode) {
    Command command(Command::Kind::keepAwake);
    command.keepAwake = mode;
    return command;
}

Command cancel(std::optional<std::int64_t> id) {
    Command command(Command::Kind::cancel);
    command.cancelId = id;
    return command;
}

Command media(MediaKey key) {
    Command command(Command::Kind::media);
    command.mediaKey = key;
    return command;
}

Command ifIdle(Command command, std::int64_t seconds) {
    command.ifIdleSeconds = seconds;
    return command;
}

Command say(std::string text, std::optional<std::string> title = std::nullopt) {
    Command command(Command::Kind::say);
    command.messageText = std::move(text);
    command.messageTitle = std::move(title);
    return command;
}

// The control information with `session` (JSON text) after the keys every server sends.
std::string infoWithSession(const std::string& session) {
    return R"({"status":true,"battery":{"available":false},)"
           R"("keepAwake":{"active":false,"expiresAt":null},"pendingPower":null,"session":)" +
           session + "}";
}

TEST(RequestsTest, EachCommandSendsItsRoute) {
    struct Case {
        const char* name;
        Command command;
        std::vector<std::string> expected; // "METHOD PATH BODY password|-"
    };
    const Case cases[] = {
        {"status",
         Command(Command::Kind::status),
         {"GET /info/status - -", "GET /info/version - -", "GET /control/info - password"}},
        {"info", Command(Command::Kind::info), {"GET /control/info - password"}},
        {"sleep now", power(PowerAction::sleep), {"POST /control/sleep - password"}},
        {"shutdown later",
         power(PowerAction::shutdown, 90),
         {"POST /control/shutdown {\"timeout\":90} password"}},
        {"lock", power(PowerAction::lock, 0), {"POST /control/lock {\"timeout\":0} password"}},
        {"keep awake an hour",
         keepAwake(KeepAwakeDurationMode::timed(3600)),
         {"POST /control/keepawake {\"duration\":3600} password"}},
        {"keep awake forever",
         keepAwake(KeepAwakeDurationMode::indefinite()),
         {"POST /control/keepawake {} password"}},
        {"keep-awake off",
         keepAwake(KeepAwakeDurationMode::off()),
         {"POST /control/keepawake/cancel - password"}},
        {"volume up", media(MediaKey::volumeUp), {"POST /control/media/volume-up - password"}},
        {"pending", Command(Command::Kind::pending), {"GET /control/power/pending - password"}},
        {"cancel all", cancel(std::nullopt), {"POST /control/power/cancel - password"}},
        {"cancel one", cancel(12), {"POST /control/power/cancel {\"id\":12} password"}},
        {"sleep if idle",
         ifIdle(power(PowerAction::sleep), 600),
         {"POST /control/sleep {\"ifIdle\":600} password"}},
        {"shutdown later if idle",
         ifIdle(power(PowerAction::shutdown, 60), 0),
         {"POST /control/shutdown {\"ifIdle\":0,\"timeout\":60} password"}},
        {"say", say("back/in 5"), {"POST /control/notify {\"message\":\"back\\/in 5\"} password"}},
        {"say with a title",
         say("hi", "Admin"),
         {"POST /control/notify {\"message\":\"hi\",\"title\":\"Admin\"} password"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> requests;
        for (const auto& r : c.command.requests())
            requests.push_back(r.method + " " + r.path + " " + r.jsonBody.value_or("-") + " " +
                               (r.needsPassword ? "password" : "-"));
        EXPECT_EQ(requests, c.expected);
    }
}

TEST(RequestsTest, AnswersBecomeResultLinesAndExitStatuses) {
    const std::string ok = R"({"status":true})";
    struct Case {
        const char* name;
        Command command;
        std::vector<HttpAnswer> answers;
        Credential credential;
        ExitCode code;
        std::string text;
    };
    const Case cases[] = {
        {"up with its version",
         Command(Command::Kind::status),
         {{200, ok, {}}, {200, R"({"version":"2.0.0"})", {}}},
         Credential::none,
         ExitCode::success,
         "up, version 2.0.0"},
        {"up, the version unanswered",
         Command(Command::Kind::status),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "up"},
        {"up, and who is at the screen",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {200,
           infoWithSession(R"({"user":"ann","locked":false,"idleSeconds":750,)"
                           R"("activeSince":"2030-03-01T08:00:00Z"})"),
           {}}},
         Credential::password,
         ExitCode::success,
         "up, version 2.0.0; ann at the screen (unlocked, idle for 12 min)"},
        {"up, nobody at the screen",
         Command(Command::Kind::status),
         {{200, ok, {}}, {200, R"({"version":"2.0.0"})", {}}, {200, infoWithSession("null"), {}}},
         Credential::password,
         ExitCode::success,
         "up, version 2.0.0; nobody at the screen"},
        {"up, a desktop that says neither lock nor idle time",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {200, infoWithSession(R"({"user":"bo","locked":null,"idleSeconds":null})"), {}}},
         Credential::password,
         ExitCode::success,
         "up, version 2.0.0; bo at the screen (lock state unknown, idle time unknown)"},
        {"up, locked and in use",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {200, infoWithSession(R"({"user":"ann","locked":true,"idleSeconds":0})"), {}}},
         Credential::password,
         ExitCode::success,
         "up, version 2.0.0; ann at the screen (locked, in use)"},
        {"up, an older server that does not tell",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {200,
           R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false}})",
           {}}},
         Credential::password,
         ExitCode::success,
         "up, version 2.0.0"},
        {"up, protected and no password",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::none,
         ExitCode::success,
         "up, version 2.0.0; who is at the screen needs the password"},
        {"up, a wrong password",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::password,
         ExitCode::success,
         "up, version 2.0.0; who is at the screen: wrong password"},
        {"up, a token the server no longer takes",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::token,
         ExitCode::success,
         "up, version 2.0.0; who is at the screen: the server no longer takes this device's token"},
        {"up, not paired (so nothing was sent)",
         Command(Command::Kind::status),
         {{200, ok, {}},
          {200, R"({"version":"2.0.0"})", {}},
          {401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::notPaired,
         ExitCode::success,
         "up, version 2.0.0; who is at the screen needs pairing (orvane pair)"},
        {"info tells who is at the screen",
         Command(Command::Kind::info),
         {{200, infoWithSession(R"({"user":"ann","locked":true,"idleSeconds":7500})"), {}}},
         Credential::password,
         ExitCode::success,
         "no battery; keep-awake off; ann at the screen (locked, idle for 2 h 5 min)"},
        {"scheduled if idle",
         ifIdle(power(PowerAction::sleep), 600),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "sleep scheduled, only if the computer is idle for 600 s"},
        {"scheduled later if idle",
         ifIdle(power(PowerAction::shutdown, 60), 600),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "shutdown scheduled in 60 s, only if the computer is idle for 600 s by then"},
        {"declined: in use",
         ifIdle(power(PowerAction::sleep), 600),
         {{409, R"({"status":false,"error":"In use"})", {}}},
         Credential::password,
         ExitCode::inUse,
         "declined: In use, somebody uses the computer (HTTP 409)"},
        {"message shown",
         say("hi"),
         {{200, ok, {}}},
         Credential::token,
         ExitCode::success,
         "message shown"},
        {"no notification server",
         say("hi"),
         {{503, R"({"status":false,"error":"No notification server at the screen"})", {}}},
         Credential::password,
         ExitCode::unavailable,
         "failed: No notification server at the screen (HTTP 503)"},
        {"battery and keep-awake",
         Command(Command::Kind::info),
         {{200,
           R"({"status":true,"battery":{"available":true,"percent":53,"charging":true,"onAcPower":true},"keepAwake":{"active":true,"expiresAt":"2030-03-01T18:30:00Z"}})",
           {}}},
         Credential::password,
         ExitCode::success,
         "battery 53 %, charging, on AC power; keep-awake on until 2030-03-01T18:30:00Z"},
        {"a desktop, kept awake without limit",
         Command(Command::Kind::info),
         {{200,
           R"({"status":true,"battery":{"available":false},"keepAwake":{"active":true,"expiresAt":null}})",
           {}}},
         Credential::password,
         ExitCode::success,
         "no battery; keep-awake on without a time limit"},
        {"scheduled later",
         power(PowerAction::sleep, 30),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "sleep scheduled in 30 s"},
        {"scheduled now",
         power(PowerAction::reboot, 0),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "reboot scheduled"},
        {"keep-awake for a time",
         keepAwake(KeepAwakeDurationMode::timed(90)),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "keep-awake on for 90 s"},
        {"keep-awake off",
         keepAwake(KeepAwakeDurationMode::off()),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "keep-awake off"},
        {"media key",
         media(MediaKey::play),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::success,
         "media key play sent"},
        {"401 without a password says how to give one",
         power(PowerAction::lock),
         {{401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::none,
         ExitCode::unauthorized,
         "failed: Unauthorized (HTTP 401); the server wants a password: set ORVANE_PASSWORD or "
         "use --password-file"},
        {"401 with a password",
         power(PowerAction::lock),
         {{401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::password,
         ExitCode::unauthorized,
         "failed: Unauthorized (HTTP 401)"},
        {"401 to a revoked token",
         power(PowerAction::lock),
         {{401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::token,
         ExitCode::unauthorized,
         "failed: Unauthorized (HTTP 401); the server no longer takes this device's token "
         "(revoked, or its password changed): pair again"},
        {"401 from a server that is not paired",
         power(PowerAction::lock),
         {{401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::notPaired,
         ExitCode::unauthorized,
         "failed: Unauthorized (HTTP 401); not paired: pair with it first (orvane pair)"},
        {"429 in the generic body, with Retry-After",
         power(PowerAction::lock),
         {{429, R"({"error":true,"reason":"Too Many Requests"})", 4}},
         Credential::password,
         ExitCode::tooManyRequests,
         "failed: Too Many Requests (HTTP 429); try again in 4 s"},
        {"503 nobody at the screen",
         media(MediaKey::mute),
         {{503, R"({"status":false,"error":"No active user session"})", {}}},
         Credential::none,
         ExitCode::unavailable,
         "failed: No active user session (HTTP 503)"},
        {"503 busy",
         power(PowerAction::lock),
         {{503, R"({"error":true,"reason":"Service Unavailable"})", 1}},
         Credential::password,
         ExitCode::unavailable,
         "failed: Service Unavailable (HTTP 503); try again in 1 s"},
        {"400 of keep-awake",
         keepAwake(KeepAwakeDurationMode::timed(5)),
         {{400, R"({"status":false,"error":"Invalid duration"})", {}}},
         Credential::none,
         ExitCode::failure,
         "failed: Invalid duration (HTTP 400)"},
        {"404 of a server without the route",
         media(MediaKey::play),
         {{404, R"({"status":false,"error":"Not Found"})", {}}},
         Credential::none,
         ExitCode::failure,
         "failed: Not Found (HTTP 404)"},
        {"413 in the generic body",
         power(PowerAction::lock),
         {{413, R"({"error":true,"reason":"Payload Too Large"})", {}}},
         Credential::none,
         ExitCode::failure,
         "failed: Payload Too Large (HTTP 413)"},
        {"500 from something else",
         power(PowerAction::lock),
         {{500, "<html>oops</html>", {}}},
         Credential::none,
         ExitCode::failure,
         "failed: Internal Server Error (HTTP 500)"},
        {"200 that is not the API's",
         power(PowerAction::lock),
         {{200, "<html>\n</html>", {}}},
         Credential::none,
         ExitCode::failure,
         "failed: unexpected answer (HTTP 200: <html>\n</html>)"},
        {"200 with status false",
         power(PowerAction::lock),
         {{200, R"({"status":false})", {}}},
         Credential::none,
         ExitCode::failure,
         R"(failed: unexpected answer (HTTP 200: {"status":false}))"},
        {"info of another shape",
         Command(Command::Kind::info),
         {{200, ok, {}}},
         Credential::none,
         ExitCode::failure,
         R"(failed: unexpected answer (HTTP 200: {"status":true}))"},
        {"info with an action pending",
         Command(Command::Kind::info),
         {{200,
           R"({"status":true,"battery":{"available":false},"keepAwake":{"active":false,"expiresAt":null},)"
           R"("pendingPower":{"id":4,"action":"reboot","dueAt":"2030-03-01T18:35:00Z",)"
           R"("requestedAt":"2030-03-01T18:30:00Z","client":"[IPv4]192.0.2.9:4000"}})",
           {}}},
         Credential::password,
         ExitCode::success,
         "no battery; keep-awake off; next: reboot (id 4) due 2030-03-01T18:35:00Z"},
        {"nothing pending",
         Command(Command::Kind::pending),
         {{200, R"({"status":true,"pending":[]})", {}}},
         Credential::password,
         ExitCode::success,
         "nothing pending"},
        {"two pending",
         Command(Command::Kind::pending),
         {{200,
           R"({"status":true,"pending":[{"id":4,"action":"reboot","dueAt":"2030-03-01T18:35:00Z",)"
           R"("requestedAt":"2030-03-01T18:30:00Z","client":"[IPv4]192.0.2.9:4000"},)"
           R"({"id":2,"action":"shutdown","dueAt":"2030-03-01T20:00:00Z",)"
           R"("requestedAt":"2030-03-01T18:00:00Z","client":"[IPv6]::1:5000"}]})",
           {}}},
         Credential::password,
         ExitCode::success,
         "reboot (id 4) due 2030-03-01T18:35:00Z, requested by [IPv4]192.0.2.9:4000; "
         "shutdown (id 2) due 2030-03-01T20:00:00Z, requested by [IPv6]::1:5000"},
        {"pending of another shape",
         Command(Command::Kind::pending),
         {{200, ok, {}}},
         Credential::password,
         ExitCode::failure,
         R"(failed: unexpected answer (HTTP 200: {"status":true}))"},
        {"cancelled all",
         cancel(std::nullopt),
         {{200, R"({"status":true,"cancelled":3})", {}}},
         Credential::password,
         ExitCode::success,
         "cancelled 3 pending actions"},
        {"cancelled the only one",
         cancel(std::nullopt),
         {{200, R"({"status":true,"cancelled":1})", {}}},
         Credential::password,
         ExitCode::success,
         "cancelled 1 pending action"},
        {"nothing to cancel",
         cancel(std::nullopt),
         {{200, R"({"status":true,"cancelled":0})", {}}},
         Credential::password,
         ExitCode::success,
         "nothing was pending"},
        {"cancelled one",
         cancel(7),
         {{200, R"({"status":true,"cancelled":1})", {}}},
         Credential::password,
         ExitCode::success,
         "cancelled the action with id 7"},
        {"an id that waits no more",
         cancel(7),
         {{404, R"({"status":false,"error":"Not Found"})", {}}},
         Credential::password,
         ExitCode::failure,
         "failed: no pending action has id 7 (HTTP 404)"},
        {"cancel without the password",
         cancel(std::nullopt),
         {{401, R"({"status":false,"error":"Unauthorized"})", {}}},
         Credential::password,
         ExitCode::unauthorized,
         "failed: Unauthorized (HTTP 401)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = interpretAnswers(c.command, c.answers, c.credential);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.text, c.text);
    }
    EXPECT_EQ(resultLine("Orvane Server (desk)", {ExitCode::success, "sleep scheduled"}),
              "Orvane Server (desk): sleep scheduled");
}

TEST(RequestsTest, WhatTheNetworkSaysCannotDriveTheTerminal) {
    // A server's error text that would set the window title, clear the screen, or use the
    // two-byte C1 form of the escape; ordinary non-ASCII text stays.
    const Outcome outcome = interpretAnswers(Command(Command::Kind::info),
                                             {{500,
                                               "{\"status\":false,\"error\":\"\\u001b]0;"
                                               "owned\\u0007\\u001b[2JCaf\u00e9\\u009b1m\u00a0x\"}",
                                               {}}},
                                             Credential::password);
    EXPECT_EQ(resultLine("d\x1b[1me\rsk", outcome),
              "d\\x1b[1me\\x0dsk: failed: \\x1b]0;owned\\x07\\x1b[2JCaf\u00e9\\u009b1m\u00a0x "
              "(HTTP 500)");

    // Each kind of character a terminal acts on, and what is shown instead.
    const std::pair<std::string, std::string> cases[] = {
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7f"},
        {"raw CSI \x9b"
         "31m",
         "raw CSI \\x9b31m"},               // not UTF-8: the one-byte CSI
        {"cut \xe2\x80", "cut \\xe2\\x80"}, // a sequence cut short
        {"C1 \xc2\x9b"
         "31m",
         "C1 \\u009b31m"},                                            // U+009B, well-formed
        {"\xe2\x80\xaegpj.exe", "\\u202egpj.exe"},                    // right-to-left override
        {"iso\xe2\x81\xa6late\xe2\x81\xa9", "iso\\u2066late\\u2069"}, // isolates
        {"back\\x1b", "back\\\\x1b"}, // a faked escape stays visible
        {"Caf\u00e9 \u00a0 \u2028 \u20ac \U0001F600", "Caf\u00e9 \u00a0 \u2028 \u20ac \U0001F600"},
    };
    for (const auto& [raw, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(printable(raw), shown);
    }

    ServerRecord hostile;
    hostile.name = "Orvane\x1b[8m Server\xe2\x80\xae";
    hostile.host = "h\x7f.local";
    hostile.address = "192.0.2.1";
    hostile.port = 5154;
    hostile.version = "2\n0\x9b";
    hostile.interfaces = {{"e\tth0", "02:00:00:00:00:01", true}};
    const std::string table = formatServerTable({{hostile, Trust::noTls}});
    EXPECT_EQ(table.substr(table.find('\n') + 1),
              "Orvane\\x1b[8m Server\\u202e  h\\x7f.local  192.0.2.1  5154  2\\x0a0\\x9b  -    "
              "no TLS  e\\x09th0 02:00:00:00:00:01 wired\n");

    // In JSON: the C0 controls as the encoder writes them, DEL, C1 and the bidirectional
    // controls as \u escapes, a byte that is no UTF-8 as U+FFFD; the text reads back so.
    hostile.name = "a\x1b\x7f\xc2\x9b\xe2\x80\xae\x9b";
    const std::string json = formatServerJson({{hostile, Trust::noTls}});
    EXPECT_NE(json.find(R"("name":"a\u001b\u007f\u009b\u202e)"
                        "\xef\xbf\xbd\""),
              std::string::npos)
        << json;
    const auto parsed = orv::APIJSON::decoder().parse(json);
    ASSERT_TRUE(parsed && parsed->is_array()) << json;
    EXPECT_EQ(parsed->get_array()[0].at("name").get_string(),
              "a\x1b\x7f\xc2\x9b\xe2\x80\xae\xef\xbf\xbd");
}

TEST(RequestsTest, TheRunExitsWithTheFirstFailure) {
    const Outcome ok{ExitCode::success, ""};
    const Outcome asleep{ExitCode::noAnswer, ""};
    const Outcome refused{ExitCode::unauthorized, ""};
    EXPECT_EQ(overallExitCode({}), ExitCode::success);
    EXPECT_EQ(overallExitCode({ok, ok}), ExitCode::success);
    EXPECT_EQ(overallExitCode({ok, asleep, refused}), ExitCode::noAnswer);
    EXPECT_EQ(overallExitCode({refused, asleep}), ExitCode::unauthorized);
}

TEST(RequestsTest, SecondsWithOrWithoutAUnit) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"90", 90},
        {"90s", 90},
        {"15m", 900},
        {"2h", 7200},
        {"1d", 86400},
        {"36500d", 3153600000},
        {"36501d", std::nullopt},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"10ms", std::nullopt},
        {"1h30m", std::nullopt},
        {"99999999999999", std::nullopt},
        {" 5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto seconds = parseSeconds(text);
        ASSERT_EQ(seconds.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*seconds, *expected);
        }
    }
    const std::pair<std::string, std::optional<std::int64_t>> idCases[] = {
        {"7", 7},
        {"123456789012345678", 123456789012345678},
        {"0", std::nullopt},
        {"07", std::nullopt},
        {"-7", std::nullopt},
        {"+7", std::nullopt},
        {"7a", std::nullopt},
        {"desk", std::nullopt},
        {"192.0.2.1", std::nullopt},
        {"", std::nullopt},
        {"1234567890123456789", std::nullopt},
    };
    for (const auto& [text, expected] : idCases)
        EXPECT_EQ(parseActionId(text), expected) << text;
    const std::pair<std::string, std::optional<KeepAwakeDurationMode>> keepAwakeCases[] = {
        {"forever", KeepAwakeDurationMode::indefinite()},
        {"off", KeepAwakeDurationMode::off()},
        {"0", KeepAwakeDurationMode::off()},
        {"2h", KeepAwakeDurationMode::timed(7200)},
        {"Forever", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& [text, expected] : keepAwakeCases) {
        SCOPED_TRACE(text);
        const auto mode = parseKeepAwake(text);
        ASSERT_EQ(mode.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*mode, *expected);
        }
    }
}

TEST(RequestsTest, ThePasswordComesFromItsFileOrTheEnvironment) {
    const std::pair<std::string, std::optional<std::string>> texts[] = {
        {"secret", "secret"},
        {"secret\n", "secret"},
        {"secret\r\nsecond line\n", "secret"},
        {" spaced out \n", " spaced out "}, // the server trims; the file is taken as it is
        {"", std::nullopt},
        {"\nsecret\n", std::nullopt},
        {"tab\there", std::nullopt},
        {"bell\a", std::nullopt},
    };
    for (const auto& [text, expected] : texts) {
        SCOPED_TRACE(text);
        const auto password = passwordFromText(text);
        ASSERT_EQ(password.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*password, *expected);
        }
    }

    const std::string file = ::testing::TempDir() + "orvane-password-" + std::to_string(::getpid());
    std::ofstream(file) << "from-file\n";
    const auto environment = [](std::optional<std::string> value) {
        return [value](const std::string& name) -> std::optional<std::string> {
            return name == "ORVANE_PASSWORD" ? value : std::nullopt;
        };
    };
    const auto loaded = [](const std::expected<std::optional<std::string>, std::string>& result) {
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(std::nullopt);
    };
    EXPECT_EQ(loaded(loadPassword(file, environment("from-env"))), "from-file");
    EXPECT_EQ(loaded(loadPassword(std::nullopt, environment("from-env"))), "from-env");
    EXPECT_EQ(loaded(loadPassword(std::nullopt, environment(""))), std::nullopt);
    EXPECT_EQ(loaded(loadPassword(std::nullopt, environment(std::nullopt))), std::nullopt);
    EXPECT_FALSE(loadPassword(std::nullopt, environment("two\nlines")).has_value());
    EXPECT_FALSE(loadPassword(file + ".missing", environment("from-env")).has_value());
    std::remove(file.c_str());
}

TEST(RequestsTest, TheListIsATableForPeopleAndJsonForScripts) {
    ServerRecord desk;
    desk.name = "Orvane Server";
    desk.host = "desk.local";
    desk.address = "192.0.2.1";
    desk.port = 5154;
    desk.version = "2.0.0";
    desk.interfaces = {{"enp3s0", "02:00:00:00:00:01", true},
                       {"wlp2s0", "02:00:00:00:00:02", false}};
    ServerRecord studio;
    studio.name = "Orvane Server (Ätelier)"; // one column per character, not per byte
    studio.host = "atelier.local";
    studio.address = "192.0.2.200";
    studio.port = 8080;
    studio.tlsfp = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const std::vector<ListedServer> listed{{desk, Trust::noTls}, {studio, Trust::paired}};

    const std::string table = formatServerTable(listed);
    const std::string expected =
        "NAME                     HOST           ADDRESS      PORT  VERSION  KEY                  "
        "TRUST   INTERFACES\n"
        "Orvane Server            desk.local     192.0.2.1    5154  2.0.0    -                    "
        "no TLS  enp3s0 02:00:00:00:00:01 wired, wlp2s0 02:00:00:00:00:02 wireless\n"
        "Orvane Server (Ätelier)  atelier.local  192.0.2.200  8080  -        0000-0000-0000-0000  "
        "paired  -\n";
    EXPECT_EQ(table, expected);

    EXPECT_EQ(formatServerJson({}), "[]\n");
    const auto json = orv::APIJSON::decoder().parse(formatServerJson(listed));
    ASSERT_TRUE(json.has_value());
    ASSERT_TRUE(json->is_array());
    ASSERT_EQ(json->get_array().size(), 2u);
    EXPECT_EQ(ServerRecord::fromJSON(json->get_array()[0]), desk);
    EXPECT_EQ(ServerRecord::fromJSON(json->get_array()[1]), studio);
    EXPECT_EQ(json->get_array()[0].at("trust"), "no TLS");
    EXPECT_EQ(json->get_array()[1].at("trust"), "paired");
}

} // namespace
