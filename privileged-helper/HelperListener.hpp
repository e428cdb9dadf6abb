// Accepts connections and serves each on its own thread: the peer is checked first (a peer
// that fails the check is closed without a word), then one reply is written for every
// request line. A line longer than maximumLineLength closes the connection; so does a client
// that stays silent for idleTimeout. Different connections are served at the same time.
#pragma once

#include "ApiAuthSaver.hpp"
#include "DaemonInstaller.hpp"
#include "PeerVerifier.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orv::privileged {

class HelperListener {
public:
    static constexpr std::size_t maximumLineLength = 64 * 1024;
    static constexpr std::chrono::seconds idleTimeout{120};
    static constexpr int maximumConnections = 32;

    HelperListener(int listeningFd, const PeerVerifier& verifier, DaemonInstaller& installer,
                   const ApiAuthSaver& saver);

    // Serves until `stopFd` becomes readable (a signalfd for SIGTERM and SIGINT); then stops
    // accepting, lets operations that have started finish, and returns. Connections still
    // open are left to the end of the process.
    void run(int stopFd);

private:
    void serve(int connection, std::chrono::nanoseconds acceptedAt);
    bool beginOperation();
    void endOperation();
    void releaseConnection();

    int listeningFd_;
    const PeerVerifier& verifier_;
    DaemonInstaller& installer_;
    const ApiAuthSaver& saver_;

    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int connections_ = 0;
    int operations_ = 0;
};

} // namespace orv::privileged
