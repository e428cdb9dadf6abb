// What each command asks of a server, and how its answer reads: the HTTP request of a command,
// the result line of one server, and the exit status of the whole run.
#pragma once

#include <OrvaneShared/APIModels.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::client {

// Exit statuses of orvane (the man page lists them). When several servers are driven, the run
// exits with the status of the first result line that is not a success.
enum class ExitCode : int {
    success = 0,
    failure = 1,         // any other failure: an error answer, an unreadable answer
    usage = 2,           // wrong command line, unreadable password file
    noAnswer = 3,        // the server could not be reached or did not answer in time
    unauthorized = 4,    // 401: password missing or wrong
    tooManyRequests = 5, // 429: too many wrong passwords, the server makes this client wait
    unavailable = 6,     // 503: nobody logged in at the screen, or the server is busy
    notFound = 7,        // no server of that name was found or remembered
    inUse = 8,           // 409: an "only if idle" action declined, somebody uses the computer
    wrongKey = 9,        // the server did not prove the paired or advertised key (another key, or
                         // no TLS): nothing was sent to it
};

// What a request carried to show who sends it, for the wording of a 401.
enum class Credential {
    none,      // nothing, though the server could take a password
    password,  // the password
    token,     // this device's token
    notPaired, // nothing: the server is not paired, and gets no password
};

// "90", "90s", "15m", "2h", "1d": whole seconds, at most about a hundred years.
std::expected<std::int64_t, std::string> parseSeconds(std::string_view text);

// The ID of `orvane cancel SERVER ID`: a plain decimal number, 1 or more; none for anything
// else (a SERVER).
std::optional<std::int64_t> parseActionId(std::string_view text);

// The last argument of `orvane keepawake`: SECONDS, "forever" or "off" (0 is off as well).
std::expected<KeepAwakeDurationMode, std::string> parseKeepAwake(std::string_view text);

// Why the server would refuse this message (the same rules as the server's), or nothing.
std::optional<std::string> messageProblem(const std::string& text,
                                          const std::optional<std::string>& title);

// "ann at the screen (unlocked, idle for 12 min)", "nobody at the screen": the `session` of the
// control information in words.
std::string describeSession(const std::optional<SessionInfo>& session);

// One HTTP exchange of a command.
struct ApiRequest {
    std::string method; // "GET" or "POST"
    std::string path;
    std::optional<std::string> jsonBody;
    bool needsPassword = false; // a /control path
};

// The command as orvane drives it, with what it needs to word its success.
struct Command {
    enum class Kind { status, info, power, keepAwake, media, pending, cancel, say };

    explicit Command(Kind kind) : kind(kind) {}

    Kind kind;
    std::optional<PowerAction> action;        // power
    std::optional<std::int64_t> delaySeconds; // power, with --delay
    std::optional<KeepAwakeDurationMode> keepAwake;
    std::optional<MediaKey> mediaKey;
    std::optional<std::int64_t> cancelId;      // cancel one action (none: all of them)
    std::optional<std::int64_t> ifIdleSeconds; // power, with --if-idle
    std::optional<std::string> messageText;    // say
    std::optional<std::string> messageTitle;   // say, with --title

    // The requests in order; `status` asks for the version after the status, then for the
    // control information (who is at the screen; it needs the password).
    std::vector<ApiRequest> requests() const;
};

// What came back from one server for one request; no status when nothing came back.
struct HttpAnswer {
    int status = 0;
    std::string body;
    std::optional<std::int64_t> retryAfterSeconds;
};

struct Outcome {
    ExitCode code = ExitCode::success;
    std::string text; // the part of the result line after "LABEL: "
};

// The outcome of a command from the answers to its requests (as many as arrived, in order).
// `credential` only changes the wording of a 401.
Outcome interpretAnswers(const Command& command, const std::vector<HttpAnswer>& answers,
                         Credential credential);

// "LABEL: text".
std::string resultLine(std::string_view label, const Outcome& outcome);

// The status of a run whose servers ended with these outcomes.
ExitCode overallExitCode(const std::vector<Outcome>& outcomes);

} // namespace orv::client
