/*
 * Holds the play history in memory, newest first, mirrored in a file of one JSON line per event.
 * Construction loads the file; sync asks the server for recent plays page by page until it meets
 * one already covered, puts the new ones in front and has appendToDisk rewrite the file with them
 * on top. The queries rely on this order to stop at the first event that is too old.
 */
#include "engine/state/play_history_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "engine/foundation/file_util.h"
#include "engine/foundation/logger.h"
#include "engine/plex/media_browser.h"

namespace player {

namespace {
constexpr const char* kTag = "PlayHistory";
}

PlayHistoryCache::PlayHistoryCache(const std::string& configDir)
    : filePath_(configDir + "/history.jsonl") {
    removeInterruptedWrites(filePath_);
    loadFromDisk();
}

void PlayHistoryCache::loadFromDisk() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    newest_ = 0;
    FILE* f = std::fopen(filePath_.c_str(), "rb");
    if (!f) return;
    std::string line;
    bool overlong = false;
    char buf[4096];
    auto finishLine = [&]() {
        if (!overlong && !line.empty()) {
            PlayEvent e = parseEventLine(line);
            if (!e.key.empty()) events_.push_back(std::move(e));
        }
        line.clear();
        overlong = false;
    };
    // Lines are taken piecewise so that a line far over the cap is never held whole.
    while (std::fgets(buf, sizeof buf, f)) {
        std::size_t n = std::strlen(buf);
        // A piece without a newline is part of a longer line. A line of 5000 bytes arrives as 4095
        // and 905: the first sets overlong, the second is ignored, and its newline resets the
        // state.
        const bool ended = n > 0 && buf[n - 1] == '\n';
        if (ended) --n;
        if (!overlong) {
            if (line.size() + n > kMaxReadHistoryLineBytes) {
                overlong = true;
                line.clear();
            } else {
                line.append(buf, n);
            }
        }
        if (ended) finishLine();
    }
    // Takes a last line that has no newline; after a complete one, line is empty and nothing is
    // added.
    finishLine();
    std::fclose(f);
    if (!events_.empty()) newest_ = events_.front().viewedAt;
    logInfo(kTag, "Loaded %d history events from disk", static_cast<int>(events_.size()));
}

int PlayHistoryCache::sync(MediaBrowser* browser, const std::string& sectionKey) {
    if (!browser) return 0;
    // Held for the whole sync, so the cutoff read below stays the newest time until the new events
    // are in.
    std::lock_guard<std::mutex> one(syncMutex_);
    std::int64_t cutoff = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cutoff = newest_;
    }
    logInfo(kTag, "Syncing history (cutoff=%lld)", static_cast<long long>(cutoff));
    std::vector<PlayEvent> fresh;
    bool reachedCutoff = false;
    for (int page = 0; page < kSyncMaxPages && !reachedCutoff; ++page) {
        const BrowseResult result = browser->fetchRecentlyPlayed(
            sectionKey, MetadataType::Track, kSyncPageSize, page * kSyncPageSize);
        if (result.items.empty()) break;
        for (const BrowseItem& item : result.items) {
            // Needs results newest first. With a cutoff of 1000, plays at 1200 and 1100 are taken
            // and one at 1000 ends the walk, since an equal time counts as already stored.
            if (item.lastViewedAt <= cutoff) {
                reachedCutoff = true;
                break;
            }
            PlayEvent e;
            e.key = item.ratingKey;
            e.type = item.type;
            e.title = item.title;
            e.parentTitle = item.subtitle;
            e.thumb = item.thumb;
            e.viewedAt = item.lastViewedAt;
            fresh.push_back(std::move(e));
        }
        if (result.items.size() < static_cast<std::size_t>(kSyncPageSize)) break;
    }
    if (fresh.empty()) {
        logInfo(kTag, "History up to date");
        return 0;
    }
    std::size_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Everything in fresh is later than the cutoff, so putting it in front keeps the list
        // newest first.
        events_.insert(events_.begin(), fresh.begin(), fresh.end());
        newest_ = events_.front().viewedAt;
        total = events_.size();
    }
    appendToDisk(fresh);
    logInfo(kTag, "Synced %d new history events (total: %d)", static_cast<int>(fresh.size()),
            static_cast<int>(total));
    return static_cast<int>(fresh.size());
}

std::int64_t PlayHistoryCache::newestTimestamp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

std::size_t PlayHistoryCache::totalEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::vector<PlayEvent> PlayHistoryCache::query(std::int64_t from, std::int64_t to,
                                               MetadataType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PlayEvent> out;
    for (const PlayEvent& e : events_) {
        // Both bounds are inclusive. Events that are too new are skipped, but the first one that
        // is too old ends the search, because those after it are no newer.
        if (e.viewedAt < from) break;
        if (e.viewedAt > to || e.type != type) continue;
        out.push_back(e);
    }
    return out;
}

std::vector<PlayHistoryCache::ItemCount> PlayHistoryCache::topItems(std::int64_t from,
                                                                    std::int64_t to,
                                                                    MetadataType type,
                                                                    std::size_t limit) const {
    std::vector<ItemCount> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unordered_map<std::string, std::size_t> slot;
        for (const PlayEvent& e : events_) {
            if (e.viewedAt < from) break;
            if (e.viewedAt > to || e.type != type) continue;
            // slot maps a key to its position in items; positions stay valid when the vector
            // grows, pointers would not. Keys A, B, A give positions 0 and 1 and counts 2 and 1.
            // The titles come from the newest matching event.
            auto [it, added] = slot.emplace(e.key, items.size());
            if (added) items.push_back({e.key, e.title, e.parentTitle, 0});
            ++items[it->second].count;
        }
    }
    // Stable, so items with equal counts stay in order of their latest play in the range.
    std::stable_sort(items.begin(), items.end(),
                     [](const ItemCount& a, const ItemCount& b) { return a.count > b.count; });
    if (items.size() > limit) items.resize(limit);
    return items;
}

void PlayHistoryCache::appendToDisk(const std::vector<PlayEvent>& fresh) {
    // Covers reading the old file as well as replacing it, so two calls cannot drop each other's
    // lines.
    std::lock_guard<std::mutex> lock(diskMutex_);
    std::vector<PlayEvent> events = fresh;
    // Unsaved events go after the fresh ones, which are newer, and before the file's.
    events.insert(events.end(), unsaved_.begin(), unsaved_.end());
    if (events.empty()) return;
    AtomicWriteFailure failure;
    const bool ok = atomicWriteFile(
        filePath_,
        [&](FILE* out) {
            for (const PlayEvent& e : events) {
                const std::string line = serializeEvent(e) + "\n";
                if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
            }
            FILE* in = std::fopen(filePath_.c_str(), "rb");
            if (!in) return true;
            char buf[1 << 16];
            bool copied = true;
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
                if (std::fwrite(buf, 1, n, out) != n) {
                    copied = false;
                    break;
                }
            }
            // fread returns 0 at the end and on an error alike; without this check a half-read
            // history would replace the full one.
            if (std::ferror(in)) copied = false;
            std::fclose(in);
            return copied;
        },
        FileAccess::Shared, &failure);
    if (ok) {
        unsaved_.clear();
        saveReport_.saved(filePath_);
    } else {
        // events already contains the earlier unsaved ones, so this replaces the list without
        // losing them.
        unsaved_ = std::move(events);
        saveReport_.failed(filePath_, failure);
    }
}

}  // namespace player
