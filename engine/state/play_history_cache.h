#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/save_report.h"
#include "engine/state/play_event.h"

namespace player {

class MediaBrowser;

// The local play history, "history.jsonl" in the configuration folder: one event per line,
// newest first. It is loaded once; syncs with the server prepend what was played since the
// newest stored event.
//
// Threads: any thread. One mutex guards the events and the newest timestamp and is never
// held across a request or a file write; a second mutex keeps syncs from overlapping (a
// sync started while another runs waits for it, and then finds nothing new).
class PlayHistoryCache {
public:
    struct ItemCount {
        std::string key;
        std::string title;
        std::string parentTitle;
        std::int32_t count = 0;
    };

    static constexpr int kSyncPageSize = 50;
    static constexpr int kSyncMaxPages = 10;

    explicit PlayHistoryCache(const std::string& configDir);

    int sync(MediaBrowser* browser, const std::string& sectionKey);
    std::int64_t newestTimestamp() const;
    std::size_t totalEvents() const;
    std::vector<PlayEvent> query(std::int64_t from, std::int64_t to, MetadataType type) const;
    std::vector<ItemCount> topItems(std::int64_t from, std::int64_t to, MetadataType type,
                                    std::size_t limit) const;
    const std::string& filePath() const { return filePath_; }

    // Writes `events` (newest first) before the lines already in the file. Events a failed
    // write could not keep are written with the next ones.
    void appendToDisk(const std::vector<PlayEvent>& events);

private:
    void loadFromDisk();

    std::string filePath_;
    mutable std::mutex mutex_;
    std::vector<PlayEvent> events_;  // newest first
    std::int64_t newest_ = 0;
    std::mutex syncMutex_;
    std::mutex diskMutex_;            // guards unsaved_ and saveReport_; taken after syncMutex_
    std::vector<PlayEvent> unsaved_;  // newest first, older than any event written later
    SaveReport saveReport_{"PlayHistoryCache"};
};

}  // namespace player
