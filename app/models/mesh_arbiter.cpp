/*
 * Works out on each tick who owns the now-playing display. tick() reads the local state and the
 * sender's metadata from the host, leaves early through release() or notOwned() when the sender
 * may not show, and otherwise returns the sender's track with a position extrapolated from an
 * anchor. The seekprint comes from a separate job through the shared, locked MeshFetchSlot.
 */
#include "app/models/mesh_arbiter.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vorlind {

bool MeshFetchSlot::claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inFlight_) return false;
    inFlight_ = true;
    return true;
}

void MeshFetchSlot::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ = false;
}

void MeshFetchSlot::deliver(std::vector<float> seekprint) {
    std::lock_guard<std::mutex> lock(mutex_);
    fetched_ = std::move(seekprint);
}

std::optional<std::vector<float>> MeshFetchSlot::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(fetched_, std::nullopt);
}

MeshNowPlayingArbiter::MeshNowPlayingArbiter(Host& host, std::shared_ptr<MeshFetchSlot> fetch)
    : host_(host), fetch_(std::move(fetch)) {}

MeshNowPlayingArbiter::Output MeshNowPlayingArbiter::notOwned(bool trackChanged) {
    Output out;
    out.trackChanged = trackChanged;
    return out;
}

MeshNowPlayingArbiter::Output MeshNowPlayingArbiter::release(bool metadataGone, bool ownedBefore) {
    wasPlaying_ = false;
    // fetchKey_ is set only once the sender has taken the display, so this runs once per lost
    // sender and not on every tick without metadata.
    if (metadataGone && fetchKey_) {
        fetchKey_.reset();
        lastTrackKey_.clear();
        seekprint_.clear();
        // One more engine tick lets the engine's fetcher see that the metadata went.
        if (fetch_->claim()) host_.startRelease();
    }
    return notOwned(ownedBefore);
}

MeshNowPlayingArbiter::Output MeshNowPlayingArbiter::tick() {
    const LocalState local = host_.localState();
    const std::optional<OvraMetadata> m = host_.ovraMetadata();
    if (!m) {
        localBehindSinceMs_ = 0;
        return release(true, local.meshOwnsDisplay);
    }
    const uint8_t s = m->playbackState;
    const bool senderPlays = s == 2 || s == 4;
    const bool localKeeps = (local.isPlaying && !local.isPaused) ||
                            (local.isPlaying && local.isPaused && !senderPlays) ||
                            (!local.isPlaying && s == 1);
    if (localKeeps) {
        localBehindSinceMs_ = 0;
        wasPlaying_ = false;
        return notOwned(local.meshOwnsDisplay);
    }

    const int64_t now = host_.nowMs();
    // Zero marks that no wait is running, so the first candidate tick stores its time. Starting at
    // 5000, a tick at 5599 stays local and one at 5600 passes; a display the sender already holds
    // skips the wait.
    if (localBehindSinceMs_ == 0) localBehindSinceMs_ = now;
    if (!local.meshOwnsDisplay && now - localBehindSinceMs_ < kTakeOverDelayMs) {
        wasPlaying_ = false;
        return notOwned(false);
    }

    const std::string key = m->source + ":" + m->trackId;
    // A new track drops the old seekprint, lifts the fetch interval and, by clearing wasPlaying_,
    // forces a fresh anchor below.
    if (!fetchKey_ || *fetchKey_ != key) {
        fetchKey_ = key;
        seekprint_.clear();
        nextFetchTickMs_ = 0;
        wasPlaying_ = false;
    }
    Output out;
    out.meshTrackChanged = key != lastTrackKey_;
    out.trackChanged = out.meshTrackChanged || !local.meshOwnsDisplay;
    lastTrackKey_ = key;

    const int64_t reported = m->positionMs;
    // While playing, the position runs on the host's clock from the anchor, so small differences
    // in the reports do not make it jump. With an anchor of 10000 taken 2000 ms ago, 12000 is
    // predicted: a report of 13000 is ignored, one of 14000 drifts by 2000 and re-anchors.
    const int64_t predicted = anchorPositionMs_ + (wasPlaying_ ? now - anchorElapsedMs_ : 0);
    const int64_t drift = reported - predicted;
    if (!wasPlaying_ || !senderPlays || drift > kReanchorDriftMs || drift < -kReanchorDriftMs) {
        anchorPositionMs_ = reported;
        anchorElapsedMs_ = now;
    }
    wasPlaying_ = senderPlays;
    int64_t position = anchorPositionMs_ + (senderPlays ? now - anchorElapsedMs_ : 0);
    // A duration of 0 sets no cap; the clamp after it keeps the value in range for the uint32_t
    // cast.
    if (m->durationMs != 0) position = std::min<int64_t>(position, m->durationMs);
    position = std::clamp<int64_t>(position, 0, std::numeric_limits<uint32_t>::max());

    // claim() stands last so that the slot is taken only when a job is about to start.
    if (now >= nextFetchTickMs_ && seekprint_.empty() && fetch_->claim()) {
        nextFetchTickMs_ = now + kFetchIntervalMs;
        host_.startFetch();
    }
    // An empty delivery leaves seekprint_ empty, so another fetch may start once kFetchIntervalMs
    // has passed.
    if (auto fetched = fetch_->take()) seekprint_ = std::move(*fetched);

    out.owns = true;
    out.title = m->title;
    out.artist = m->artist;
    out.album = m->album;
    out.trackKey = key;
    out.isPlaying = senderPlays;
    out.positionMs = static_cast<uint32_t>(position);
    out.durationMs = m->durationMs;
    out.seekprint = seekprint_;
    out.thumbPath = m->thumb;
    out.queueSource = m->queueSource;
    return out;
}

}  // namespace vorlind
