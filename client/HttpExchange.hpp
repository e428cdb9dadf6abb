// The HTTP side of orvane: the requests of one command sent to many servers at once, each with
// short time limits, on one thread.
#pragma once

#include "Requests.hpp"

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

struct HttpJob {
    std::string host; // an IPv4 or IPv6 address, or a host name to look up
    std::uint16_t port = 0;
    std::vector<ApiRequest> requests;
    std::optional<std::string> password; // sent to /control paths only
};

struct HttpJobResult {
    // The answers that arrived, in the order of the requests; the first request that got none
    // ends the job.
    std::vector<HttpAnswer> answers;
    // Why the next request got no answer ("connection refused", "timed out after 3 s"); empty
    // when every request was answered.
    std::string noAnswer;
    // The host name could not be looked up (so there is nothing to answer).
    bool lookupFailed = false;
};

// Runs every job at the same time and returns when all are done, results in job order.
std::vector<HttpJobResult> runHttpJobs(const std::vector<HttpJob>& jobs,
                                       const HttpTimeouts& timeouts);

// "192.168.1.20:5154", "[fe80::1]:5154", "desk.local:5154".
std::string hostAndPort(const std::string& host, std::uint16_t port);

} // namespace orv::client
