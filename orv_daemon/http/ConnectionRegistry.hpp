// The server's bookkeeping of its connections, in one place: how many there are (overall and per
// client), what each one is doing and since when, its deadline, and which one gives up its place
// when a new connection needs room.
//
// A connection type (plain HTTP today; any other stream over the same TCP socket the same way)
// owns one ConnectionEntry and reports its phases to it:
//
//     entry.receiving(now)   waiting for, or receiving, a request: it may be evicted
//     entry.busy()           its request is being handled or answered: it is never evicted
//     entry.closing(now)     after its last answer, before it closes: it may be evicted
//     entry.expiresAfter(t)  the deadline of what it waits for now (the sweep closes it then)
//
// and hands the entry to its I/O thread's ConnectionRegistry when it starts. Everything of an
// entry and a registry is touched on that one thread only; ConnectionCounts is shared.
//
// Eviction (see ConnectionRegistry::evictOne): of the connections that have no complete request
// (or are closing), the one whose client holds the most connections goes first, and among those
// of one client the one that has waited longest for its request. A client with a single
// connection therefore keeps it while another holds many half-sent ones, and a new client's
// request, which arrives a moment after its connection, is not the one that makes room.
// Bytes received do not count: a client that trickles a header byte by byte would always
// look better than one that has only just connected.
//
// Pressure (ConnectionCounts::underPressure): above three quarters of the connection limit, a
// connection has a shorter time for its whole request (ServerConfiguration::
// pressureRequestTimeout), counted from when it began to wait for it, so that half-sent
// requests make room faster than their usual deadline would.
#pragma once

#include "http/ClientGroup.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace orv::http {

// The server's connections: all of them against the limit, and each client's. Shared by the I/O
// threads.
class ConnectionCounts {
public:
    // Counts one more connection of `client` unless it has `limit` already.
    bool acquireClient(const ClientGroup& client, std::size_t limit);
    // Takes one connection of `client` off its count.
    void releaseClient(const ClientGroup& client);
    // Reads how many connections clients hold, under one lock (hold it briefly: every
    // connection that opens or closes waits for it).
    class Reader {
    public:
        explicit Reader(const ConnectionCounts& counts) : counts_(counts), lock_(counts.mutex_) {}
        std::size_t ofClient(const ClientGroup& client) const;

    private:
        const ConnectionCounts& counts_;
        std::unique_lock<std::mutex> lock_;
    };

    // Counts one more connection overall unless `limit` is reached. Counted before the
    // connection exists, so that threads accepting at the same moment never admit more than
    // the limit between them.
    bool acquire(std::size_t limit) {
        if (total_.fetch_add(1) < limit)
            return true;
        total_.fetch_sub(1);
        return false;
    }
    void release() { total_.fetch_sub(1); }
    std::size_t total() const { return total_.load(std::memory_order_relaxed); }

    // The connection limit in force: set once, before the server accepts.
    void setLimit(std::size_t limit) { limit_ = limit; }
    std::size_t limit() const { return limit_; }
    // More than three quarters of the limit in use.
    bool underPressure() const { return total() * 4 > limit_ * 3; }

private:
    std::size_t limit_ = 0;
    std::atomic<std::size_t> total_{0};
    mutable std::mutex mutex_;
    std::unordered_map<ClientGroup, std::size_t, ClientGroupHash> clients_;
};

// One connection's place in the server: its slot in the counts (given back when the entry goes,
// or at once when it is evicted), its phase and its deadline.
class ConnectionEntry {
public:
    using Clock = std::chrono::steady_clock;
    enum class Phase : std::uint8_t { receiving, busy, closing };

    // The connection was counted (overall and for `client`) before it was made. `close` ends
    // the connection's pending operations; it is called on the connection's own thread.
    ConnectionEntry(std::shared_ptr<ConnectionCounts> counts, ClientGroup client,
                    std::function<void()> close);
    ~ConnectionEntry() { releaseSlot(); }

    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;

    // Waits for (or receives) a request since `since`: the time from which its age counts.
    void receiving(Clock::time_point since) {
        phase_ = Phase::receiving;
        since_ = since;
    }
    // Handles or answers a request: never evicted, no deadline until the next one is set.
    void busy() {
        phase_ = Phase::busy;
        deadline_ = Clock::time_point::max();
    }
    void closing(Clock::time_point since) {
        phase_ = Phase::closing;
        since_ = since;
    }
    void expiresAfter(std::chrono::milliseconds timeout) { deadline_ = Clock::now() + timeout; }

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return since_; }
    const ClientGroup& client() const { return client_; }
    // Neither busy nor evicted already.
    bool evictable() const { return phase_ != Phase::busy && !slotReleased_; }

    // The sweep: closes the connection past its deadline, or, with `pressureLimit`, one that has
    // waited that long for a complete request.
    void closeIfExpired(Clock::time_point now,
                        std::optional<std::chrono::milliseconds> pressureLimit);
    void close() { close_(); }
    // Gives up the slot at once and closes, to make room for a new connection.
    void evict() {
        releaseSlot();
        close();
    }

private:
    void releaseSlot();

    std::shared_ptr<ConnectionCounts> counts_;
    ClientGroup client_;
    std::function<void()> close_;
    Clock::time_point since_ = Clock::now();
    Clock::time_point deadline_ = Clock::time_point::max();
    Phase phase_ = Phase::receiving;
    bool slotReleased_ = false;
};

// The connections of one I/O thread.
class ConnectionRegistry {
public:
    using Clock = ConnectionEntry::Clock;

    // `entry` lives inside its connection (an aliasing pointer): the registry forgets it when
    // the connection goes.
    void add(std::weak_ptr<ConnectionEntry> entry) { entries_.push_back(std::move(entry)); }
    bool empty() const { return entries_.empty(); }

    // Closes the connections past their deadline (see ConnectionEntry::closeIfExpired) and
    // forgets those that are gone.
    void sweep(Clock::time_point now, std::optional<std::chrono::milliseconds> pressureLimit);

    // Evicts the connection that is best to lose (see the top of this file), which frees its
    // slot at once. False when every connection is busy with a request.
    bool evictOne(const ConnectionCounts& counts);

    // Closes every connection (after the I/O threads stopped) and forgets them.
    void closeAll();

private:
    std::vector<std::weak_ptr<ConnectionEntry>> entries_;
};

} // namespace orv::http
