// The HTTP side of orvane: the requests of one command sent to many servers at once, each with
// short time limits, on one thread; over TLS with the server's key pinned (PinnedTls.hpp), or
// over plain HTTP where the caller allows it.
#pragma once

#include "Requests.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::client {

struct HttpTimeouts {
    // From the start of connecting (a name's lookup included) to an open connection.
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    // From the request to the whole answer. Some routes answer only once their work is done
    // (a media key, keep-awake once its helper holds), which can take the server several
    // seconds.
    std::chrono::milliseconds answer{std::chrono::seconds(15)};
};

// TLS, and the key the server must prove it holds.
struct TlsPolicy {
    // None: whatever key the chain stands for (pairing learns it; see presentedPin).
    std::optional<KeyPin> pin;
};

using Endpoint = std::pair<std::string, std::uint16_t>;

struct HttpJob {
    std::string host; // an IPv4 or IPv6 address, or a host name to look up
    std::uint16_t port = 0;
    std::vector<ApiRequest> requests;
    // The password or device token, as "Authorization: Bearer"; sent to /control paths only,
    // and only once the server has proven its key (over TLS).
    std::optional<std::string> credential;
    // None: plain HTTP.
    std::optional<TlsPolicy> tls;
    // Where else the server may be, tried in this order when `host` does not answer as the
    // server (no connection, or another key): the addresses of its fresh advertisements.
    std::vector<Endpoint> alternatives;
};

struct HttpJobResult {
    // The answers that arrived, in the order of the requests; the first request that got none
    // ends the job.
    std::vector<HttpAnswer> answers;
    // Why the next request got no answer ("connection refused", "timed out after 3 s",
    // "192.0.2.1:5154 presents another key (code …)"); empty when every request was answered.
    std::string noAnswer;
    // The host name could not be looked up (so there is nothing to answer).
    bool lookupFailed = false;
    // Some place answered but none proved the key (another key, or no TLS): nothing of a
    // request was sent.
    bool wrongKey = false;
    // Bytes of a request went out: it may have been carried out even without an answer.
    bool requestSent = false;
    // Where the server answered ("192.0.2.1:5154"), and the key its chain stood for (TLS).
    std::optional<Endpoint> answeredAt;
    std::optional<KeyPin> presentedPin;
};

// Runs every job at the same time and returns when all are done, results in job order.
std::vector<HttpJobResult> runHttpJobs(const std::vector<HttpJob>& jobs,
                                       const HttpTimeouts& timeouts);

// "192.168.1.20:5154", "[fe80::1]:5154", "desk.local:5154".
std::string hostAndPort(const std::string& host, std::uint16_t port);

} // namespace orv::client
