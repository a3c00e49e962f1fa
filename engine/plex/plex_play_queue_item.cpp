/*
 * Reports an item's playback to the server and resolves the item to a stream URL. resolveForOpen
 * decides between direct play and a transcode, remembers the decision, and has buildResolvedStream
 * make the URL. noteOpened then registers a transcode session, which reportSkipped and
 * reportCompleted stop; all of them use the same sessionKey(). The item holds its client weakly,
 * so each method locks it first and copes with it being gone.
 */
#include "engine/plex/plex_play_queue_item.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "engine/foundation/logger.h"
#include "engine/plex/plex_media_browser.h"

namespace player {

// A report is dropped silently when the client no longer exists.
void PlexPlayQueueItem::report(const char* state, uint32_t positionMs) const {
    auto client = browser.lock();
    if (!client) return;
    client->reportTimeline(ratingKey, state, positionMs, static_cast<unsigned>(durationMs),
                           playQueueItemId, playQueueId);
}

void PlexPlayQueueItem::reportStarted(uint32_t positionMs) { report("playing", positionMs); }
void PlexPlayQueueItem::reportProgress(uint32_t positionMs) { report("playing", positionMs); }
void PlexPlayQueueItem::reportPaused(uint32_t positionMs) { report("paused", positionMs); }

// The locked pointer keeps the client alive across both calls. The stop is sent whether or not the
// item was transcoded.
void PlexPlayQueueItem::reportSkipped(uint32_t positionMs) {
    auto client = browser.lock();
    if (!client) return;
    report("stopped", positionMs);
    client->stopTranscodeSession(sessionKey());
}

void PlexPlayQueueItem::reportCompleted() {
    auto client = browser.lock();
    if (!client) return;
    // Gives the full duration as the position, since the item was played to its end.
    report("stopped", static_cast<uint32_t>(durationMs));
    client->stopTranscodeSession(sessionKey());
}

void PlexPlayQueueItem::noteOpened(const ResolvedStream& resolved) {
    auto client = browser.lock();
    if (!client || !resolved.transcoded) return;
    client->noteTranscodeSession(sessionKey());
}

ResolvedStream PlexPlayQueueItem::buildResolvedStream(const StreamDecision& decision) const {
    ResolvedStream r;
    auto client = browser.lock();
    if (!client) return r;
    // A transcode is addressed by ratingKey, direct play by partKey. A transcode decision for an
    // item without a ratingKey therefore falls through to the direct URL.
    if (decision.transcoded && !ratingKey.empty()) {
        r.url = client->buildOpusTranscodeUrl(ratingKey, decision.bitrateKbps, decision.channels,
                                              sessionKey());
        r.transcoded = true;
        r.cacheKeySuffix = decision.cacheKeySuffix;
        r.bitrateKbps = decision.bitrateKbps;
        return r;
    }
    r.url = client->buildStreamUrl(partKey, false);
    r.bitrateKbps = bitrateKbps;
    return r;
}

// Reuses the last decision while the quality policy is unchanged, but builds the URL anew on each
// call. Without a client or a partKey the base class resolves the item.
ResolvedStream PlexPlayQueueItem::resolveForOpen() const {
    auto client = browser.lock();
    if (!client || partKey.empty()) return PlayQueueItem::resolveForOpen();

    StreamCandidate candidate;
    candidate.codec = audioCodec;
    candidate.container = container;
    candidate.bitrateKbps = bitrate;
    // An unknown channel count is treated as stereo.
    candidate.channels = audioChannels > 0 ? audioChannels : 2;
    std::string type = "track";
    if (metadata && metadata->is_object()) {
        auto it = metadata->find("type");
        if (it != metadata->end() && it->is_string()) type = it->get<std::string>();
    }
    candidate.isVideoClip = type == "clip";
    candidate.isLocalFile = false;
    candidate.isServiceSource = client->isServiceSource();

    const QualityPolicy policy = client->qualityPolicy();
    std::optional<StreamDecision> known;
    {
        std::lock_guard<std::mutex> lock(decisionMutex_);
        // A decision holds only for the policy it was made under: after a cap change from 320 to
        // 128 kbps the comparison fails and the stream is decided again. The copy in known lets
        // the lock go before the URL is built.
        if (hasDecision_ && qualityPolicy_ == policy) known = lastDecision_;
    }
    // URL building may ask the client for the server's address: never under the lock.
    if (known) return buildResolvedStream(*known);

    const StreamDecision decision = decideStream(candidate, policy);
    const std::string cap =
        policy.maxBitrateKbps ? std::to_string(*policy.maxBitrateKbps) + " kbps" : "unlimited";
    if (decision.transcoded) {
        logInfo("PlayQueue",
                "Transcode '%s': %s [codec=%s %d kbps %dch, cap=%s] -> opus %d kbps %dch",
                title.c_str(), streamDecisionReasonText(decision.reason), candidate.codec.c_str(),
                candidate.bitrateKbps, candidate.channels, cap.c_str(), decision.bitrateKbps,
                decision.channels);
    } else {
        logDebug("PlayQueue", "Direct-play '%s': %s [codec=%s %d kbps %dch, cap=%s]", title.c_str(),
                 streamDecisionReasonText(decision.reason), candidate.codec.c_str(),
                 candidate.bitrateKbps, candidate.channels, cap.c_str());
    }

    ResolvedStream resolved = buildResolvedStream(decision);
    // Returns before the decision is stored, so the next open decides and logs again.
    if (resolved.url.empty()) {
        logWarn("PlayQueue", "Cannot resolve '%s' for playback: no server credentials yet",
                title.c_str());
        return resolved;
    }
    // The three fields change together under the lock, so a concurrent call cannot pair a decision
    // with another policy.
    std::lock_guard<std::mutex> lock(decisionMutex_);
    lastDecision_ = decision;
    qualityPolicy_ = policy;
    hasDecision_ = true;
    return resolved;
}

}  // namespace player
