#include "core/VerifiedPasswordCache.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace orv {

VerifiedPasswordCache::VerifiedPasswordCache() {
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw std::runtime_error("no random key for the verified-password cache");
}

VerifiedPasswordCache::~VerifiedPasswordCache() {
    OPENSSL_cleanse(key_.data(), key_.size());
    for (auto& entry : entries_)
        OPENSSL_cleanse(entry.digest.data(), entry.digest.size());
}

VerifiedPasswordCache::Digest VerifiedPasswordCache::digestOf(std::string_view password) const {
    Digest digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(password.data()), password.size(),
             digest.data(), &length) == nullptr ||
        length != digest.size())
        throw std::runtime_error("HMAC-SHA-256 failed");
    return digest;
}

void VerifiedPasswordCache::prune(std::uint64_t generation, Clock::time_point now) {
    if (generation > generation_) {
        entries_.clear();
        generation_ = generation;
    }
    std::erase_if(entries_,
                  [now](const Entry& entry) { return now - entry.lastUsed >= idleLimit; });
}

bool VerifiedPasswordCache::touch(const Digest& digest, Clock::time_point now) {
    bool found = false;
    for (auto& entry : entries_) {
        // Every entry is compared, each in constant time.
        if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0) {
            entry.lastUsed = now;
            found = true;
        }
    }
    return found;
}

bool VerifiedPasswordCache::contains(std::string_view password, std::uint64_t generation,
                                     Clock::time_point now) {
    const auto digest = digestOf(password);
    std::lock_guard lock(mutex_);
    prune(generation, now);
    return generation == generation_ && touch(digest, now);
}

void VerifiedPasswordCache::remember(std::string_view password, std::uint64_t generation,
                                     Clock::time_point now) {
    const auto digest = digestOf(password);
    std::lock_guard lock(mutex_);
    prune(generation, now);
    if (generation < generation_ || touch(digest, now))
        return; // verified against a record no longer in force, or known already
    if (entries_.size() >= capacity) {
        const auto oldest =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.lastUsed < b.lastUsed;
            });
        entries_.erase(oldest);
    }
    entries_.push_back(Entry{digest, now});
}

std::size_t VerifiedPasswordCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace orv
