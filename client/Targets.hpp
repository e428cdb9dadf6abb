// Which server a SERVER argument means, and how orvane may talk to it.
//
// A server is its key. The servers orvane knows are the paired ones (each with the pin of its
// key, and what was verified of it), and the ones advertisements told of that are not paired:
// grouped by the key they advertise (`tlsfp`), or, without TLS, by their instance name, host
// and port. An advertisement that claims a paired server's key is counted as that server for
// naming it, but changes nothing of its record: its address is only one more place to try, and
// only a server that proves the key over TLS is ever sent anything.
//
// A name means the one server that any record of it names in any form (instance name, host
// name, computer name, address); a name that more than one server answers to is refused with
// the candidates, whichever forms they match by.
//
// How each is talked to:
//   - a paired server over TLS with its pinned key, with its device token (or the password,
//     when it was paired while it had none);
//   - a server that is not paired, over TLS with the key it advertises, without any password
//     or token (a 401 says to pair with it first);
//   - over plain HTTP only an ADDRESS that is not paired, with --insecure-http: then with the
//     password, if one is given (for daemons that speak no TLS, on a network one trusts).
#pragma once

#include "HttpExchange.hpp"
#include "Pairings.hpp"
#include "Requests.hpp"
#include "ServerArgument.hpp"
#include "ServerRecord.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::client {

struct KnownServer {
    std::optional<std::size_t> paired; // its index among the pairings
    std::string pin;                   // the pinned or advertised key; empty: no TLS
    // A paired server's verified record first; then what advertisements say of it.
    std::vector<ServerRecord> records;
    // Which of `records` came from this run's browse (their addresses are worth a try).
    std::vector<bool> fresh;
};

// The known servers: every pairing, then the advertisers of `remembered` and `fresh` records
// (the cache, and what a browse just saw) grouped by identity.
std::vector<KnownServer> knownServers(const std::vector<PairedServer>& paired,
                                      const std::vector<ServerRecord>& remembered,
                                      const std::vector<ServerRecord>& fresh = {});

struct Resolution {
    enum class Kind { one, none, ambiguous };
    Kind kind = Kind::none;
    std::size_t server = 0;              // one: its index in the known servers
    std::vector<std::size_t> candidates; // ambiguous
};

// The server the argument names. A port that no record of the named server has still names it
// ("desk:8080": the host is known, the port is the user's).
Resolution resolve(const ServerArgument& argument, const std::vector<KnownServer>& known);

// "matches several servers: …" with each candidate, for the result line.
Outcome ambiguous(const std::vector<KnownServer>& known, const std::vector<std::size_t>& which);

struct TargetOptions {
    std::optional<std::string> password;
    bool insecureHttp = false;
};

// One result line to come: what to send where, or why not (`problem`).
struct Target {
    std::string label;                 // what the user typed, or the instance name for --all
    std::optional<std::size_t> server; // among the known servers
    std::optional<std::size_t> paired; // among the pairings
    Endpoint place;                    // where to try first
    std::vector<Endpoint> alternatives;
    std::optional<TlsPolicy> tls; // none: plain HTTP
    std::optional<std::string> credential;
    std::optional<Outcome> problem;
};

Target targetFor(const ServerArgument& argument, const Resolution& resolution,
                 const std::vector<KnownServer>& known, const std::vector<PairedServer>& paired,
                 const TargetOptions& options);

// A paired server, for --all.
Target pairedTarget(std::size_t pairing, const std::vector<KnownServer>& known,
                    const std::vector<PairedServer>& paired, const TargetOptions& options);

// The record a browse saw that an answer from `at` proves for the paired server `pairing`: the
// one fresh record there; none when no fresh record of it is there.
std::optional<ServerRecord> provenRecord(const KnownServer& server, const Endpoint& at);

// The paired record after its server proved its key at `at`, as `seen` advertised it: the
// address and port always; the names and interfaces only when no other fresh advertisement
// claims the same key (two that do cannot both be believed). `now` becomes its last sighting.
ServerRecord updatedRecord(const ServerRecord& paired, const KnownServer& server,
                           const ServerRecord& seen, const std::string& now);

struct WakePlan {
    std::string label;
    std::vector<MacAddress> macs;           // without repeats
    std::vector<std::string> lastAddresses; // where the server was last seen
    Endpoint api;                           // where to ask whether it is up
    std::optional<KeyPin> pin;              // the key the answer must prove
    std::optional<Outcome> problem;
};

// A paired server's wired MAC addresses (and the others with `wireless`); no other server's
// MACs ever go into a plan.
WakePlan planWake(const std::string& label, const PairedServer& server, bool wireless);

} // namespace orv::client
