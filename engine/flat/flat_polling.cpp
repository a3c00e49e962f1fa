// The values the host polls while it plays: positions, mixer fill, buffering, the stream
// cache, the next tracks, a window of the queue, the cache keys in use and the output-format
// settings.

#include <cstring>
#include <string>
#include <vector>

#include "engine/flat/flat_handle.h"
#include "engine/flat/flat_rules.h"

namespace {

using player::flat::sessionOf;

}  // namespace

extern "C" {

uint32_t brisken_get_cached_position_ms(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getCachedPositionMs() : 0;
}

uint32_t brisken_get_next_track_start_ms(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getNextTrackStartMs() : 0;
}

int32_t brisken_get_mixer_fill_pct(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getMixerFillPct() : 0;
}

// With no session the record is left untouched, so the host should give it starting values itself.
void brisken_get_buffering_info(BriskenEngine* h, BriskenBufferingInfo* out) {
    auto s = sessionOf(h);
    if (!s || out == nullptr) return;
    const player::BufferingInfo info = s->getBufferingInfo();
    out->is_buffering = info.buffering;
    out->progress = info.progress;
}

// With no session this returns before the zeroing, and the record keeps what it held. Past that
// point, range entries that are not filled read as 0.
void brisken_get_cache_stats(BriskenEngine* h, BriskenCacheStats* out) {
    auto session = sessionOf(h);
    if (!session || out == nullptr) return;
    *out = BriskenCacheStats{};
    const auto s = session->getCacheStats();
    out->disk_cached_bytes = static_cast<int64_t>(s.diskCachedBytes);
    out->file_size = static_cast<int64_t>(s.fileSize);  // the unknown size wraps to -1
    out->mem_start = static_cast<int64_t>(s.memWindowStart);
    out->mem_end = static_cast<int64_t>(s.memWindowEnd);
    out->read_position = static_cast<int64_t>(s.readPosition);
    out->throughput_kbps = s.throughputKbps;
    out->fully_cached = s.fullyCached;
    // The record takes at most four ranges, and range_count repeats the number copied, so the host
    // reads no unfilled entry.
    const int32_t ranges = player::flat_rules::copyCount(s.rangeCount, 4, 4);
    for (int32_t r = 0; r < ranges; ++r) {
        out->ranges[r].start = static_cast<int64_t>(s.ranges[r][0]);
        out->ranges[r].end = static_cast<int64_t>(s.ranges[r][1]);
    }
    out->range_count = ranges;
}

// Fills at most max records and returns how many. Their texts sit in the handle's upcomingStore,
// which the next successful call resets, so the host must copy what it wants to keep.
int32_t brisken_get_upcoming_tracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max) {
    auto s = sessionOf(h);
    if (!s || out == nullptr || max <= 0) return 0;
    // More than the store holds would be dropped anyway.
    const auto tracks =
        s->getUpcomingTracks(player::flat_rules::copyCount(max, max, BRISKEN_UPCOMING_TRACKS));
    // Counted again from what came back, as the session may return fewer tracks than asked for.
    const int32_t n = player::flat_rules::copyCount(static_cast<int64_t>(tracks.size()), max,
                                                    BRISKEN_UPCOMING_TRACKS);
    h->upcomingStore.reset(5 * BRISKEN_UPCOMING_TRACKS);
    for (int32_t i = 0; i < n; ++i) {
        const auto& t = tracks[static_cast<size_t>(i)];
        // Five texts per track: track 0 takes slots 0 to 4, track 2 takes 10 to 14. A sixth text
        // needs the factor changed here and in the reset.
        const size_t slot = 5 * static_cast<size_t>(i);
        BriskenUpcomingTrack rec{};
        rec.title = h->upcomingStore.put(slot, t.title);
        rec.artist = h->upcomingStore.put(slot + 1, t.artist);
        rec.album = h->upcomingStore.put(slot + 2, t.album);
        rec.thumb_path = h->upcomingStore.put(slot + 3, t.thumbPath);
        rec.machine_id = h->upcomingStore.put(slot + 4, t.machineId);
        rec.duration_ms = t.durationMs;
        rec.queue_index = t.queueIndex;
        rec.disk_cached_bytes = t.diskCachedBytes;
        rec.file_size = t.fileSize;
        rec.fully_cached = t.fullyCached;
        out[i] = rec;
    }
    return n;
}

// Takes no capacity, so out must have room for BRISKEN_QUEUE_WINDOW_ITEMS records. Without a
// session *current is left unwritten. The texts have a store apart from the upcoming tracks, so
// polling one list leaves the other's pointers alone.
int32_t brisken_get_queue_window(BriskenEngine* h, BriskenQueueItem* out, int32_t before,
                                 int32_t after, int32_t* current) {
    auto s = sessionOf(h);
    if (!s || out == nullptr || current == nullptr) return 0;
    // Stays -1 unless the session writes a position. windowCurrent gets it together with n, the
    // number copied, not the number the session returned.
    int reported = -1;
    const auto items = s->getQueueWindow(before, after, &reported);
    const int32_t n = player::flat_rules::copyCount(
        static_cast<int64_t>(items.size()), BRISKEN_QUEUE_WINDOW_ITEMS, BRISKEN_QUEUE_WINDOW_ITEMS);
    h->queueWindowStore.reset(6 * BRISKEN_QUEUE_WINDOW_ITEMS);
    for (int32_t i = 0; i < n; ++i) {
        const auto& item = items[static_cast<size_t>(i)];
        // Six texts per item, so item 1 takes slots 6 to 11.
        const size_t slot = 6 * static_cast<size_t>(i);
        BriskenQueueItem rec{};
        rec.title = h->queueWindowStore.put(slot, item.title);
        rec.artist = h->queueWindowStore.put(slot + 1, item.artist);
        rec.album = h->queueWindowStore.put(slot + 2, item.album);
        rec.thumb_path = h->queueWindowStore.put(slot + 3, item.thumb);
        rec.machine_id = h->queueWindowStore.put(slot + 4, item.machineId);
        rec.rating_key = h->queueWindowStore.put(slot + 5, item.ratingKey);
        // A negative duration becomes 0; cast directly, -1 would reach the host as 4294967295.
        rec.duration_ms = static_cast<uint32_t>(item.durationMs > 0 ? item.durationMs : 0);
        rec.queue_index = item.index;
        out[i] = rec;
    }
    *current = player::flat_rules::windowCurrent(reported, n);
    return n;
}

// The joined text is held by the handle, so the pointer lasts until the next call with a session
// rewrites it. Without a session the result is an empty text, not null.
const char* brisken_get_active_cache_hashes(BriskenEngine* h) {
    auto s = sessionOf(h);
    if (!s) return "";
    h->activeCacheHashes = player::flat_rules::joinComma(s->getActiveCacheHashes());
    return h->activeCacheHashes.c_str();
}

uint8_t brisken_get_sample_rate_mode(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getSampleRateMode() : 0;
}

uint8_t brisken_get_resampler_quality(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getResamplerQuality() : 0;
}

// With no session this and the two channel getters return named constants, where the two getters
// above return 0.
uint8_t brisken_get_dsd_filter_cutoff(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getDsdFilterCutoff() : player::flat_rules::kNullDsdFilterCutoff;
}

uint8_t brisken_get_channel_mode(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getChannelMode() : player::flat_rules::kNullChannelMode;
}

uint8_t brisken_get_fixed_channels(BriskenEngine* h) {
    auto s = sessionOf(h);
    return s ? s->getFixedChannels() : player::flat_rules::kNullFixedChannels;
}

}  // extern "C"
