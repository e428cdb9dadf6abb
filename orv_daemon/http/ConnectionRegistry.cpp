#include "http/ConnectionRegistry.hpp"

#include <tuple>

namespace orv::http {

bool ConnectionCounts::acquireClient(const ClientGroup& client, std::size_t limit) {
    std::lock_guard lock(mutex_);
    auto& count = clients_[client];
    if (count >= limit) {
        if (count == 0)
            clients_.erase(client);
        return false;
    }
    ++count;
    return true;
}

void ConnectionCounts::releaseClient(const ClientGroup& client) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it != clients_.end() && --it->second == 0)
        clients_.erase(it);
}

std::size_t ConnectionCounts::Reader::ofClient(const ClientGroup& client) const {
    const auto it = counts_.clients_.find(client);
    return it == counts_.clients_.end() ? 0 : it->second;
}

ConnectionEntry::ConnectionEntry(std::shared_ptr<ConnectionCounts> counts, ClientGroup client,
                                 std::function<void()> close)
    : counts_(std::move(counts)), client_(client), close_(std::move(close)) {}

void ConnectionEntry::releaseSlot() {
    if (slotReleased_)
        return;
    slotReleased_ = true;
    counts_->releaseClient(client_);
    counts_->release();
}

void ConnectionEntry::closeIfExpired(Clock::time_point now,
                                     std::optional<std::chrono::milliseconds> pressureLimit) {
    if (now >= deadline_ ||
        (pressureLimit && phase_ == Phase::receiving && now - since_ >= *pressureLimit))
        close();
}

void ConnectionRegistry::sweep(Clock::time_point now,
                               std::optional<std::chrono::milliseconds> pressureLimit) {
    std::erase_if(entries_, [&](const std::weak_ptr<ConnectionEntry>& weak) {
        const auto entry = weak.lock();
        if (!entry)
            return true;
        entry->closeIfExpired(now, pressureLimit);
        return false;
    });
}

bool ConnectionRegistry::evictOne(const ConnectionCounts& counts) {
    std::shared_ptr<ConnectionEntry> chosen;
    // (connections of its client, how long it has waited): the greatest goes.
    std::tuple<std::size_t, Clock::duration> chosenRank{};
    const auto now = Clock::now();
    {
        const ConnectionCounts::Reader clients(counts);
        for (const auto& weak : entries_) {
            auto entry = weak.lock();
            if (!entry || !entry->evictable())
                continue;
            const std::tuple<std::size_t, Clock::duration> rank{clients.ofClient(entry->client()),
                                                                now - entry->since()};
            if (!chosen || rank > chosenRank) {
                chosenRank = rank;
                chosen = std::move(entry);
            }
        }
    }
    if (!chosen)
        return false;
    chosen->evict();
    return true;
}

void ConnectionRegistry::closeAll() {
    for (const auto& weak : entries_)
        if (const auto entry = weak.lock())
            entry->close();
    entries_.clear();
}

} // namespace orv::http
