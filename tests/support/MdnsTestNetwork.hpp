// Two network namespaces joined by a veth pair, each with a private /run holding its own system
// bus and, when asked, its own avahi-daemon: side A for the daemon under test, side B for the
// peer that browses (the phone). Nothing of it exists in the machine's own network namespace,
// and no multicast leaves the pair.
//
// Everything is torn down when the object is destroyed, and also when the test process dies
// before that (a crash, or CTest's time limit): a watchdog started first, outside the test's
// process tree, waits for the test process's end of a pipe to close and then ends every process
// left in the two namespaces and deletes them.
#pragma once

#include "DaemonHarness.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orv::e2e {

class MdnsTestNetwork {
public:
    enum class Side { A, B };

    struct Peer {
        std::string netns;
        std::string interface; // its end of the veth pair
        std::string address;   // IPv4 of that end
        std::string mac;       // hardware address of that end, lower case
        std::string mdnsName;  // what that side's avahi-daemon answers to ("orvmdns-a.local")
        std::filesystem::path runDirectory;
    };

    // A service instance as a browser in B resolves it.
    struct Service {
        std::string name;
        std::string type;
        std::string address;
        int port = 0;
        std::map<std::string, std::string> txt;
    };

    // Empty when the network can be built here; otherwise why not (for GTEST_SKIP).
    static std::optional<std::string> unavailableReason();

    // Namespaces, veth pair (addresses, no routes beyond the link) and both buses; no
    // avahi-daemon yet.
    MdnsTestNetwork();
    ~MdnsTestNetwork();

    MdnsTestNetwork(const MdnsTestNetwork&) = delete;
    MdnsTestNetwork& operator=(const MdnsTestNetwork&) = delete;

    const Peer& peer(Side side) const { return side == Side::A ? a : b; }

    // Starts avahi-daemon on that side and waits until it runs.
    void startAvahi(Side side);
    // Ends it with SIGTERM (it sends its goodbye packets) and waits for it.
    void stopAvahi(Side side);
    // A live browser of the service type on side B, as a phone's app would keep.
    void startBrowser();
    // Adds the default route of side A through its veth end.
    void addDefaultRouteOnA();

    // Runs a program on that side (its namespace, its bus) and waits for it.
    CommandResult run(Side side, const std::vector<std::string>& arguments);
    // Starts a program on that side in the background, its output appended to `output`; it is
    // ended with the network.
    void spawn(Side side, const std::vector<std::string>& arguments,
               const std::filesystem::path& output);
    // `avahi-publish -s NAME _orv._tcp PORT` on that side, once it is established.
    void holdServiceName(Side side, const std::string& name);

    // The instances of "_orv._tcp" that side B's responder knows now.
    std::vector<Service> servicesSeenByB();
    // Waits until side B knows (or no longer knows) an instance with this name whose record
    // satisfies `check`; the instance, or nothing when the time ran out.
    std::optional<Service> waitForServiceOnB(const std::string& name,
                                             std::chrono::milliseconds timeout,
                                             const std::function<bool(const Service&)>& check = {});
    bool waitUntilGoneFromB(const std::string& name, std::chrono::milliseconds timeout);

    // The daemon's log of that side's avahi-daemon.
    std::string avahiLog(Side side) const;

private:
    std::vector<std::string> inNamespace(Side side,
                                         const std::vector<std::string>& arguments) const;
    pid_t spawnRaw(const std::vector<std::string>& arguments, const std::filesystem::path& output);
    void startWatchdog();
    // Ends what we started and has the watchdog remove the rest; waits until it is done.
    void teardown();
    void startBus(Side side);

    std::filesystem::path work;
    Peer a;
    Peer b;
    int watchdogPipe = -1; // its closing tells the watchdog to clean up
    int watchdogDone = -1; // closed by the watchdog when it is done
    std::map<Side, pid_t> avahi;
    std::vector<pid_t> children;
};

} // namespace orv::e2e
