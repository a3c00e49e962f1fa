/*
 * Remembers the format each device gave for a requested one, in a flat list searched from the
 * front under one mutex; a repeated request updates its entry in place, so no key is stored twice.
 */
#include "engine/session/rate_negotiation_cache.h"

#include <algorithm>

namespace player {

// An empty result means that nothing is recorded for this exact request, not that the device
// refuses it.
std::optional<std::pair<uint32_t, uint8_t>> RateNegotiationCache::lookup(
    const std::string& uid, uint32_t requestedRate, uint8_t requestedChannels) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.deviceUid == uid && e.requestedRate == requestedRate &&
            e.requestedChannels == requestedChannels)
            return std::make_pair(e.deliveredRate, e.deliveredChannels);
    }
    return std::nullopt;
}

void RateNegotiationCache::record(const std::string& uid, uint32_t requestedRate,
                                  uint8_t requestedChannels, uint32_t deliveredRate,
                                  uint8_t deliveredChannels) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
        if (e.deviceUid == uid && e.requestedRate == requestedRate &&
            e.requestedChannels == requestedChannels) {
            // Overwriting instead of appending keeps lookup right: it stops at the first match and
            // would go on returning the older answer.
            e.deliveredRate = deliveredRate;
            e.deliveredChannels = deliveredChannels;
            return;
        }
    }
    entries_.push_back({uid, requestedRate, requestedChannels, deliveredRate, deliveredChannels});
}

// Forgets one device in all its formats; a uid without entries changes nothing.
void RateNegotiationCache::invalidate(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.deviceUid == uid; }),
                   entries_.end());
}

void RateNegotiationCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// Returns a copy, so the caller walks it without holding the lock.
std::vector<RateNegotiationCache::Entry> RateNegotiationCache::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

}  // namespace player
