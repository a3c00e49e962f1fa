#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/playback/queue/play_queue_base.h"
#include "engine/plex/plex_play_queue_item.h"

namespace player {

class PlexMediaBrowser;

// The play queue of a Plex Media Server, mirrored as a run of its items around the current
// one. The server holds the whole queue, its order and its selection.
//
// Threads: as PlayQueueBase. No operation holds the queue lock across a server request or
// the client's machine-id lookup: load, loadFromJson and the edits (moveItem, shuffle,
// unshuffle, insertNextByKey, insertLastByKey) ask the server first, or between two short
// lock sections, on the caller's thread. Window refreshes and wrap-slice fetches are timers
// and requests on the client's HTTP loop; their replies are applied there under the lock.
// close may come from any thread. Paging needs the queue owned by a shared pointer (the
// timers hold weak references to it).
class PlexPlayQueue : public PlayQueueBase {
public:
    static constexpr size_t kWindowSize = 30;
    // A refresh or wrap fetch waits this long, so a burst of skips sends one request.
    static constexpr uint32_t kFetchDelayMs = 1000;
    // Above this many items the queue's tail is not fetched for a backward wrap.
    static constexpr uint64_t kWrapWindowCap = 9999;

    explicit PlexPlayQueue(std::shared_ptr<PlexMediaBrowser> browser);
    ~PlexPlayQueue() override;

    bool load(const std::string& uri) override;
    bool loadFromJson(const std::string& text);
    void close() override;
    const char* getLastError() const override;

    std::string serverQueueId() const;
    std::string rawJson() const;

    void setLooping(bool on) override;
    bool moveItem(size_t from, size_t to) override;
    bool shuffle() override;
    bool unshuffle() override;
    bool insertNextByKey(const std::string& ratingKey) override;
    bool insertLastByKey(const std::string& ratingKey) override;

    // Records a shuffle or unshuffle another component sent to the server itself.
    void onShuffleComplete(bool shuffled);
    // Merges a wrap-slice reply fetched elsewhere; takes the lock.
    void ingestWrapSlice(const std::string& body, size_t first);

protected:
    void prepareForIndexChange(size_t newIndex) override;
    void refreshWindowLocked() override;
    void maybeFlagWrapFetchLocked(size_t index);
    void asyncRefresh();
    void asyncFetchWrapSlice(size_t first, size_t count);
    void mergeWrapSliceLocked(DeferredNotify& notify, const std::string& body, size_t first);
    bool insertByKey(const std::string& ratingKey, bool next);
    bool serverShuffle(bool shuffle);
    // Whether queue index `index` has its item loaded (in the run or the wrap slice).
    bool hasItemLocked(uint64_t index) const;

    // Applies a reply to the queue; mutex_ held. keepCurrent: a refresh or insertion
    // reply, which keeps the current item where the server now has it.
    bool parsePlayQueueResponse(DeferredNotify& notify, const std::string& text, bool keepCurrent);
    std::vector<std::shared_ptr<PlayQueueItem>> parseMetadataItems(
        const nlohmann::json& container) const;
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
