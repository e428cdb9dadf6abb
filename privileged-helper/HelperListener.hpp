// Accepts connections and serves them from one poll loop that owns every connection: the peer
// is checked first (a peer that fails the check is closed without a word), then one reply is
// written for every request line. Reading and writing never block the loop; each operation
// runs on a thread of its own once its whole line has arrived, and the loop writes its reply.
//
// Limits, so that nobody can hold the helper up for others:
//   - a request line must arrive whole within requestDeadline of the moment the helper waits
//     for it (the connection's start, or the end of the previous reply), and a reply must be
//     taken within the same time; otherwise the connection is closed;
//   - a line longer than maximumLineLength closes the connection;
//   - at most maximumConnectionsPerUser connections of one peer user at once (more are closed
//     at once), and maximumConnections in all (more wait in the socket's backlog).
#pragma once

#include "ApiAuthSaver.hpp"
#include "DaemonInstaller.hpp"
#include "PeerVerifier.hpp"

#include <OrvaneShared/HelperProtocol.hpp>

#include <chrono>
#include <cstddef>

namespace orv::privileged {

class HelperListener {
public:
    static constexpr std::size_t maximumLineLength = HelperProtocol::maximumLineLength;
    static constexpr std::chrono::seconds requestDeadline{10};
    static constexpr int maximumConnections = 32;
    static constexpr int maximumConnectionsPerUser = 4;

    HelperListener(int listeningFd, const PeerVerifier& verifier, DaemonInstaller& installer,
                   const ApiAuthSaver& saver);

    // Serves until `stopFd` becomes readable (a signalfd for SIGTERM and SIGINT); then stops
    // accepting, closes the connections that wait for a request, lets the operations that
    // have started finish and answers them as far as their clients take the reply at once,
    // closes every connection and returns. No thread outlives it.
    void run(int stopFd);

private:
    int listeningFd_;
    const PeerVerifier& verifier_;
    DaemonInstaller& installer_;
    const ApiAuthSaver& saver_;
};

} // namespace orv::privileged
