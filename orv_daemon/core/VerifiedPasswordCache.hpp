// Passwords that a full key derivation has proven right against the record in force, so that
// the owner's next requests do not pay for the derivation again.
//
// The password hash exists to make guessing expensive. Somebody who has already shown the right
// password once gains nothing from a cheap check of that same password, while a phone polling
// the control info, or a volume key held down, would otherwise cost tens of milliseconds of
// processor time per request. So the guard remembers, for a while, which passwords it verified:
//
//   - not the passwords themselves and no plain hash of them, but a keyed digest
//     (HMAC-SHA-256 under a random key made when the daemon starts and kept only in memory),
//     compared in constant time;
//   - only passwords that were verified by a full derivation; a wrong password is never
//     remembered and always costs a full derivation;
//   - only for the record they were verified against: any change of the record in force
//     (a reload, SIGHUP, protection switched off and on) forgets them all at once;
//   - at most `capacity` of them, each forgotten `idleLimit` after its last use.
//
// Safe for concurrent use; the lock is held only to look at or change the few entries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace orv {

class VerifiedPasswordCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t capacity = 4;
    static constexpr std::chrono::minutes idleLimit{10};

    VerifiedPasswordCache();
    ~VerifiedPasswordCache();

    VerifiedPasswordCache(const VerifiedPasswordCache&) = delete;
    VerifiedPasswordCache& operator=(const VerifiedPasswordCache&) = delete;

    // Record generations only grow (ApiAuthConfigStore::generation): a newer one forgets every
    // entry, an older one is stale and neither hits nor is remembered.
    //
    // Whether `password` was verified against record `generation` and used within the idle
    // limit; a hit counts as a use.
    bool contains(std::string_view password, std::uint64_t generation, Clock::time_point now);
    // `password` has just been verified against record `generation` by a full derivation.
    void remember(std::string_view password, std::uint64_t generation, Clock::time_point now);

    std::size_t size() const;

private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest digest;
        Clock::time_point lastUsed;
    };

    Digest digestOf(std::string_view password) const;
    // Locked: forgets everything when the record changed, and entries idle too long.
    void prune(std::uint64_t generation, Clock::time_point now);
    // Locked: whether the digest is known; a known one counts as used now.
    bool touch(const Digest& digest, Clock::time_point now);

    std::array<unsigned char, 32> key_{};
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::vector<Entry> entries_;
};

} // namespace orv
