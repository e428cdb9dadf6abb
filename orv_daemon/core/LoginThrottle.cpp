#include "core/LoginThrottle.hpp"

#include <algorithm>
#include <string>

namespace orv {

LoginThrottle::LoginThrottle(Options options, std::function<void(std::string_view)> log,
                             std::function<Clock::time_point()> clock)
    : options_(options), log_(std::move(log)), clock_(std::move(clock)) {}

void LoginThrottle::forgetIfQuiet(Entry& entry, Clock::time_point now) const {
    if (entry.failures > 0 && now - entry.lastFailure >= options_.failureMemory &&
        now >= entry.blockedUntil) {
        entry.failures = 0;
        entry.logged = false;
    }
}

LoginThrottle::Entry& LoginThrottle::entryFor(const http::ClientGroup& client,
                                              Clock::time_point now) {
    if (const auto it = clients_.find(client); it != clients_.end())
        return it->second;
    if (clients_.size() >= options_.maxClients) {
        // Forget the client seen least recently; one scan, only when the table is full.
        const auto oldest =
            std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
                return a.second.lastSeen < b.second.lastSeen;
            });
        clients_.erase(oldest);
    }
    Entry& entry = clients_[client];
    entry.lastSeen = now;
    return entry;
}

std::optional<std::chrono::seconds> LoginThrottle::begin(const http::ClientGroup& client) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    Entry& entry = entryFor(client, now);
    entry.lastSeen = now;
    forgetIfQuiet(entry, now);
    if (now < entry.blockedUntil) {
        // Whole seconds, rounded up: never ask a client to come back too early.
        return std::chrono::ceil<std::chrono::seconds>(entry.blockedUntil - now);
    }
    const unsigned allowed =
        entry.failures < options_.allowedFailures ? options_.allowedFailures - entry.failures : 1;
    if (entry.inFlight >= allowed)
        return std::chrono::seconds(1);
    ++entry.inFlight;
    return std::nullopt;
}

void LoginThrottle::finish(const http::ClientGroup& client, bool succeeded) {
    const auto now = clock_();
    std::string line;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entryFor(client, now);
        entry.lastSeen = now;
        if (entry.inFlight > 0)
            --entry.inFlight;
        if (succeeded) {
            if (entry.inFlight == 0)
                clients_.erase(client);
            else
                entry = Entry{0, entry.inFlight, now, {}, {}, false};
            return;
        }
        forgetIfQuiet(entry, now);
        ++entry.failures;
        entry.lastFailure = now;
        if (entry.failures >= options_.allowedFailures) {
            const unsigned doublings = std::min(entry.failures - options_.allowedFailures, 20u);
            const auto delay = std::min<std::chrono::milliseconds>(
                options_.initialDelay * (1ll << doublings), options_.maxDelay);
            entry.blockedUntil = std::max(entry.blockedUntil, now + delay);
            if (!entry.logged) {
                entry.logged = true;
                line = "Too many wrong passwords from " + client.toString() +
                       "; delaying its password checks";
            }
        }
    }
    if (!line.empty() && log_)
        log_(line);
}

void LoginThrottle::abandon(const http::ClientGroup& client) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return;
    if (it->second.inFlight > 0)
        --it->second.inFlight;
    if (it->second.inFlight == 0 && it->second.failures == 0)
        clients_.erase(it);
}

unsigned LoginThrottle::recentFailures(const http::ClientGroup& client) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return 0;
    Entry entry = it->second;
    forgetIfQuiet(entry, now);
    return entry.failures;
}

std::size_t LoginThrottle::trackedClients() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

} // namespace orv
