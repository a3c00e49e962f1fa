#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/playback/play_queue_base.h"
#include "engine/plex/plex_play_queue_item.h"

namespace player {

class PlexMediaBrowser;

// The play queue of a Plex Media Server, mirrored as a run of its items around the current
// one. The server holds the whole queue, its order and its selection.
//
// Threads: as PlayQueueBase. load and loadFromJson make their server requests (and the
// client's machine-id lookup) before taking the queue lock, so other users of the queue
// never wait on the network; close may come from any thread.
class PlexPlayQueue : public PlayQueueBase {
public:
    static constexpr size_t kWindowSize = 30;

    explicit PlexPlayQueue(std::shared_ptr<PlexMediaBrowser> browser);
    ~PlexPlayQueue() override;

    bool load(const std::string& uri) override;
    bool loadFromJson(const std::string& text);
    void close() override;
    const char* getLastError() const override;

    std::string serverQueueId() const;
    std::string rawJson() const;

protected:
    // Applies a reply to the queue; mutex_ held. keepCurrent: a refresh or insertion
    // reply, which keeps the current item where the server now has it.
    bool parsePlayQueueResponse(DeferredNotify& notify, const std::string& text, bool keepCurrent);
    std::vector<std::shared_ptr<PlayQueueItem>> parseMetadataItems(const nlohmann::json& container) const;
    std::shared_ptr<PlexPlayQueueItem> parseTrackItem(const nlohmann::json& metadata) const;
    void setErrorLocked(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::shared_ptr<PlexMediaBrowser> browser_;
    std::string serverQueueId_;
    std::string rawJson_;
    bool needsRefresh_ = false;
    std::atomic<int32_t> refreshGeneration_{0};
    std::atomic<bool> closed_{false};
    char errorText_[512] = {};
    bool wrapFetchPending_ = false;
    uint64_t wrapFetchStart_ = 0;
    uint64_t wrapFetchCount_ = 0;
    std::atomic<int32_t> wrapGeneration_{0};
    // The client's machine identifier, looked up before the lock is taken; mutex_.
    std::string machineIdentifier_;
};

// A loudness ramp text ("-20 0; -14.5 2.5"): level in dB, then time in seconds, per point.
// Stops quietly at the first number it cannot read.
std::vector<RampPoint> parseLoudnessRamp(const std::string& text);

}  // namespace player
