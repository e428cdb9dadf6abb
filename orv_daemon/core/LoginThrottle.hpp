// Slows down password guessing, per client (an IPv4 address or an IPv6 /64, see
// http::ClientGroup). A client may get a few passwords wrong; after `allowedFailures` failures
// without a success it must wait before its next attempt, 1 s at first and twice as long after
// each further failure, at most `maxDelay`. A right password forgets the client's failures, and
// so does a quiet `failureMemory` after its last one. While it waits, the guard answers 429
// with Retry-After without deriving a key. One line is logged when a client starts to be
// throttled.
//
// Attempts in flight count too: a client whose failures plus attempts under way reach the
// allowance gets 429 at once, so many parallel guesses cannot overtake the count.
//
// Each client is counted on its own: someone else's failures never delay the owner's right
// password from another address. The table of clients is bounded (`maxClients`); when it is
// full, the client seen least recently is forgotten.
//
// One throttle exists per daemon, registered in the application's storage under
// LoginThrottleKey, where ControlAuthMiddleware finds it. Safe for concurrent use.
#pragma once

#include "http/ClientGroup.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace orv {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        unsigned allowedFailures = 5;
        std::chrono::milliseconds initialDelay{std::chrono::seconds(1)};
        std::chrono::milliseconds maxDelay{std::chrono::minutes(1)};
        std::chrono::milliseconds failureMemory{std::chrono::minutes(15)};
        std::size_t maxClients = 4096;
    };

    // `log` receives the line logged when a client starts to be throttled.
    LoginThrottle(Options options, std::function<void(std::string_view)> log,
                  std::function<Clock::time_point()> clock = Clock::now);
    explicit LoginThrottle(std::function<void(std::string_view)> log)
        : LoginThrottle(Options{}, std::move(log)) {}

    // Before a password is checked: no value when the attempt may go ahead (it then counts as
    // in flight until `finish`), otherwise how long the client must wait.
    std::optional<std::chrono::seconds> begin(const http::ClientGroup& client);
    // After the check: `succeeded` forgets the client's failures.
    void finish(const http::ClientGroup& client, bool succeeded);
    // After a begin whose check never ran (the client hung up, the server was busy).
    void abandon(const http::ClientGroup& client);
    // The client's wrong passwords that still count (none once forgotten).
    unsigned recentFailures(const http::ClientGroup& client) const;

    std::size_t trackedClients() const;

private:
    struct Entry {
        unsigned failures = 0;
        unsigned inFlight = 0;
        Clock::time_point lastSeen;
        Clock::time_point lastFailure;
        Clock::time_point blockedUntil;
        bool logged = false; // the "throttling" line was written for this run of failures
    };

    Entry& entryFor(const http::ClientGroup& client, Clock::time_point now);
    void forgetIfQuiet(Entry& entry, Clock::time_point now) const;

    const Options options_;
    const std::function<void(std::string_view)> log_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::unordered_map<http::ClientGroup, Entry, http::ClientGroupHash> clients_;
};

struct LoginThrottleKey {
    using Value = LoginThrottle;
};

} // namespace orv
