#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/foundation/pref_quality_policy.h"
#include "engine/playback/queue/play_queue_item.h"
#include "engine/plex/stream_decision.h"

namespace player {

class PlexMediaBrowser;

// One entry of a server-backed play queue, as the server's reply describes it.
//
// Threads: the fields are written once by the parser before the item is shared, then only
// read. resolveForOpen and the report operations may be called from any thread; the last
// decision and its policy are guarded by decisionMutex_, and deciding happens outside it.
class PlexPlayQueueItem : public PlayQueueItem {
public:
    ResolvedStream resolveForOpen() const override;
    ResolvedStream buildResolvedStream(const StreamDecision& decision) const;
    void noteOpened(const ResolvedStream& resolved) override;
    void reportStarted(uint32_t positionMs) override;
    void reportProgress(uint32_t positionMs) override;
    void reportPaused(uint32_t positionMs) override;
    void reportSkipped(uint32_t positionMs) override;
    void reportCompleted() override;

    // The conversion session's key on the server: the queue item id, else the rating key.
    std::string sessionKey() const { return playQueueItemId.empty() ? ratingKey : playQueueItemId; }

    std::string playQueueItemId;
    std::string parentRatingKey;
    std::string grandparentRatingKey;
    std::string machineIdentifier;
    std::string playQueueId;
    std::string partKey;
    std::string parentThumb;
    std::string streamId;
    std::string mediaId;
    int32_t bitrate = 0;
    int32_t audioChannels = 0;
    std::string audioCodec;
    std::string container;
    int32_t bitDepth = 0;
    int32_t samplingRate = 0;
    std::string audioChannelLayout;
    std::string displayTitle;
    std::string extendedDisplayTitle;
    float gain = 0.0f;
    float albumGain = 0.0f;
    float albumPeak = 0.0f;
    float albumRange = 0.0f;
    float lra = 0.0f;
    float peak = 0.0f;
    // A copy of the whole reply entry; the stream decision reads its "type".
    std::shared_ptr<const nlohmann::json> metadata;
    std::weak_ptr<PlexMediaBrowser> browser;

private:
    void report(const char* state, uint32_t positionMs) const;

    mutable std::mutex decisionMutex_;
    mutable StreamDecision lastDecision_;
    mutable QualityPolicy qualityPolicy_ = initialPolicy();
    mutable bool hasDecision_ = false;

    static QualityPolicy initialPolicy() {
        QualityPolicy p;
        p.directPlayCodecs = clientDirectPlayCodecs();
        return p;
    }
};

}  // namespace player
