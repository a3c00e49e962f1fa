/*
 * Connects a remote stream's metadata to a media fetcher and passes on what it finds. tick()
 * creates the fetcher once, when a receiver first exists, and gives it the current track; until
 * then the take calls report nothing. The fetcher pointer is shared under mutex_, and tick() works
 * on its own reference so that the track can be set without the lock.
 */
#include "engine/session/overlay_feed.h"

#include <algorithm>

#include "engine/live_media/live_media_fetcher.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/state/app_state_cache.h"

namespace player {

OverlayFeed::OverlayFeed(Sources sources) : sources_(std::move(sources)) {}

OverlayFeed::~OverlayFeed() = default;

void OverlayFeed::tick() {
    auto receiver = sources_.receiver ? sources_.receiver() : nullptr;
    // Without a receiver the fetcher keeps its last track, so artwork already found can still be
    // taken.
    if (!receiver) return;
    std::shared_ptr<LiveMediaFetcher> fetcher;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fetcher_) {
            LiveMediaFetcher::Resolvers r;
            r.serverUrlFor = sources_.serverUrlFor;
            r.tokenFor = sources_.tokenFor;
            r.companionUrlFor = sources_.companionUrlFor;
            AppStateCache* cache = sources_.cache ? sources_.cache() : nullptr;
            fetcher_ = std::make_shared<LiveMediaFetcher>(std::move(r),
                                                          cache ? cache->artworkCache() : nullptr,
                                                          cache ? cache->loudnessCache() : nullptr);
        }
        fetcher = fetcher_;
    }
    const ovra::StreamMetadata m = receiver->getMetadata();
    // A title or a track id alone is enough to count as a track; only when both are missing is the
    // fetcher's track cleared.
    if (m.title.empty() && m.trackId.empty()) {
        fetcher->setTrack({}, {}, {}, {});
        return;
    }
    fetcher->setTrack(m.trackId, m.thumb, m.source, m.senderUuid);
}

const void* OverlayFeed::takeArt(int& width, int& height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fetcher_) return nullptr;
    int w = 0;
    int h = 0;
    if (!fetcher_->takeArt(art_, w, h)) return nullptr;
    width = w;
    height = h;
    // Points into art_, so the next take may overwrite or move the pixels. The caller's width and
    // height are written only on success.
    return art_.data();
}

void OverlayFeed::reofferArt() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fetcher_) fetcher_->reofferArt();
}

int OverlayFeed::takeSeekprint(float* dst, int capacity) {
    if (capacity <= 0 || !dst) return -1;
    std::vector<float> values;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fetcher_ || !fetcher_->takeSeekprint(values)) return -1;
    }
    // Values beyond the capacity are dropped: with 1000 values and room for 800, the first 800 are
    // copied and 800 is returned. -1 means nothing was taken, which differs from an empty result
    // of 0.
    const int n = std::min(capacity, static_cast<int>(values.size()));
    std::copy_n(values.begin(), n, dst);
    return n;
}

}  // namespace player
