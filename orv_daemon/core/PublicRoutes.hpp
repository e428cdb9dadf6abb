// The routes that need no password: the liveness probe, the version, and the description of the
// server that the control page shows before it knows whether a password is needed.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orv::http {
class Application;
}

namespace orv {

// Registers GET /info/status ({"status": true}) and GET /info/version
// ({"version": AppConstants::version}), in that order. HEAD is answered by the same routes.
void registerPublicRoutes(http::Application& app);

// What GET /info/server reports. The two names are asked for on every request, since they may
// change while the daemon runs (a new pretty host name, an mDNS name conflict).
struct ServerFacts {
    // The computer name as the advertisement's TXT record carries it ("hostname").
    std::function<std::string()> computerName;
    // The name the machine answers to by multicast DNS ("studio.local"), when known.
    std::function<std::optional<std::string>()> localName;
    // Control actions are only logged (ORV_DRY_RUN).
    bool dryRun = false;
};

// This machine's facts: MdnsNetworkMetadata::computerName(), thisMachineLocalName() (a name the
// browser rule admits), and `dryRun` as given.
ServerFacts systemServerFacts(bool dryRun);

// Registers GET /info/server: {"computerName": …, "dryRun": …, "localName": …, "version": …}
// (ServerInfoResponse; "localName" left out when unknown; text that is not UTF-8 has its stray
// bytes replaced by U+FFFD). Everything in it is public already: the names are in the mDNS
// advertisement, and the page shows test mode to whoever opens it. Answered at once, on the
// connection's thread (the computer name is one small read of /etc/machine-info).
void registerServerInfoRoute(http::Application& app, ServerFacts facts);

} // namespace orv
