/*
 * Keeps the now-playing overlay's state and works out position and opacity for whatever time is
 * passed in, so nothing has to be ticked forward. Track and playback events set two kinds of
 * anchor, a position with its time and the moment of appearance; positionAt and alphaAt compute
 * from them on demand, and snapshot combines both. A user hide overrides the appearance until
 * toggleVisible or clear lifts it.
 */
#include "visualizer/osd/now_playing_model.h"

#include <limits>

namespace visualizer::osd {

uint32_t extrapolatePosition(PlayState state, uint32_t anchorPositionMs, uint64_t anchorTimeMs,
                             uint32_t durationMs, uint64_t nowMs) {
    if (state != kPlayStatePlaying) {
        return anchorPositionMs;
    }
    // A time before the anchor counts as no time passed, because the unsigned difference would
    // wrap to a huge value.
    const uint64_t elapsed = nowMs > anchorTimeMs ? nowMs - anchorTimeMs : 0;
    // Summed in 64 bits so that a long run without a duration saturates instead of wrapping.
    uint64_t position = uint64_t{anchorPositionMs} + elapsed;
    if (position < elapsed) {
        position = std::numeric_limits<uint64_t>::max();
    }
    // An anchor of 170,000 ms with 15,000 ms elapsed and a duration of 180,000 ms gives 180,000,
    // not 185,000.
    const uint64_t cap =
        durationMs != 0 ? uint64_t{durationMs} : uint64_t{std::numeric_limits<uint32_t>::max()};
    return static_cast<uint32_t>(position < cap ? position : cap);
}

float appearanceOpacity(uint8_t mode, uint32_t fadeMs, uint32_t holdMs, uint64_t shownAtMs,
                        uint64_t nowMs) {
    if (mode == OsdSettings::kModeOff || nowMs < shownAtMs) {
        return 0.0f;
    }
    const uint64_t a = nowMs - shownAtMs;
    const uint64_t f = fadeMs;
    const uint64_t h = holdMs;
    // In auto mode with a fade of 400 and a hold of 6000, opacity reaches 1 at 400 ms, holds until
    // 6,400 and is back at 0 by 6,800; at 6,600 it is 1 - 200/400 = 0.5. A fade of 0 skips both
    // ramps, so neither division meets a zero.
    if (a < f) {
        return static_cast<float>(a) / static_cast<float>(f);
    }
    if (mode != OsdSettings::kModeAuto) {
        return 1.0f;
    }
    if (a < f + h) {
        return 1.0f;
    }
    if (a < h + 2 * f) {
        return 1.0f - static_cast<float>(a - f - h) / static_cast<float>(f);
    }
    return 0.0f;
}

float hiddenOpacity(uint32_t fadeMs, uint64_t hiddenAtMs, uint64_t nowMs) {
    if (fadeMs == 0) {
        return 0.0f;
    }
    const uint64_t d = nowMs > hiddenAtMs ? nowMs - hiddenAtMs : 0;
    if (d >= fadeMs) {
        return 0.0f;
    }
    return 1.0f - static_cast<float>(d) / static_cast<float>(fadeMs);
}

bool withinReanchorTolerance(uint32_t reportedMs, uint32_t extrapolatedMs) {
    // Signed difference: a report behind the extrapolated position is negative, not huge.
    const int64_t delta = int64_t{reportedMs} - int64_t{extrapolatedMs};
    return delta >= -NowPlayingModel::kReanchorToleranceMs &&
           delta <= NowPlayingModel::kReanchorToleranceMs;
}

void NowPlayingModel::onTrackChanged(const std::string& newTitle, const std::string& newArtist,
                                     const std::string& newAlbum, const std::string& newTrackId,
                                     bool newArtExpected, uint32_t newDurationMs, uint64_t nowMs) {
    // A repeat of the same track id only refreshes the texts, art flag and duration; position,
    // levels and appearance carry on.
    const bool isNew = !hasTrack || trackId != newTrackId;
    title = newTitle;
    artist = newArtist;
    album = newAlbum;
    trackId = newTrackId;
    artExpected = newArtExpected;
    durationMs = newDurationMs;
    hasTrack = true;
    if (isNew) {
        anchorPositionMs = 0;
        anchorTimeMs = nowMs;
        levels.clear();
        startAppearance(nowMs);
    }
}

void NowPlayingModel::onPlayback(PlayState state, uint32_t positionMs, uint32_t newDurationMs,
                                 uint64_t nowMs) {
    const PlayState oldState = playState;
    // Taken before the state and duration change, so that the report is compared with the position
    // shown until now.
    const uint32_t extrapolated = positionAt(nowMs);
    playState = state;
    if (newDurationMs != 0) {
        durationMs = newDurationMs;
    }
    // Small differences while playing on are dropped to keep the shown position from jumping:
    // against 60,000 ms, a report of 61,200 is ignored and one of 62,000 sets a new anchor.
    const bool playingOn = oldState == kPlayStatePlaying && state == kPlayStatePlaying;
    if (!playingOn || !withinReanchorTolerance(positionMs, extrapolated)) {
        anchorPositionMs = positionMs;
        anchorTimeMs = nowMs;
    }
    if (oldState == state || userHidden) {
        return;
    }
    // Restarting an appearance that is still visible would drop its opacity back to 0, so only an
    // invisible one is started again.
    if (invisibleIgnoringHide(nowMs)) {
        startAppearance(nowMs);
    }
}

bool NowPlayingModel::invisibleIgnoringHide(uint64_t nowMs) const {
    if (mode == kModeOff || !hasTrack || !shown || nowMs < shownAtMs) {
        return true;
    }
    return appearanceOpacity(mode, fadeMs, holdMs, shownAtMs, nowMs) <= 0.0f;
}

uint32_t NowPlayingModel::positionAt(uint64_t nowMs) const {
    return extrapolatePosition(playState, anchorPositionMs, anchorTimeMs, durationMs, nowMs);
}

float NowPlayingModel::alphaAt(uint64_t nowMs) const {
    if (mode == kModeOff || !hasTrack || !shown) {
        return 0.0f;
    }
    if (userHidden) {
        return hiddenOpacity(fadeMs, hiddenAtMs, nowMs);
    }
    return appearanceOpacity(mode, fadeMs, holdMs, shownAtMs, nowMs);
}

// Returns true when the overlay is now hidden. Showing it again starts a fresh appearance, so it
// fades in.
bool NowPlayingModel::toggleVisible(uint64_t nowMs) {
    if (userHidden) {
        userHidden = false;
        startAppearance(nowMs);
        return false;
    }
    hiddenAtMs = nowMs;
    userHidden = true;
    return true;
}

// The settings are kept. anchorTimeMs can stay too, since it is read only while playing, and the
// change to playing in onPlayback sets it anew.
void NowPlayingModel::clear(uint64_t /*nowMs*/) {
    hasTrack = false;
    userHidden = false;
    shown = false;
    playState = 0;
    title.clear();
    artist.clear();
    album.clear();
    trackId.clear();
    levels.clear();
    anchorPositionMs = 0;
    durationMs = 0;
}

NowPlayingSnapshot NowPlayingModel::snapshot(uint64_t nowMs) const {
    NowPlayingSnapshot snap;
    const float alpha = alphaAt(nowMs);
    // An invisible overlay gives a default snapshot, without copying texts or levels.
    if (alpha <= 0.0f || !hasTrack || !shown) {
        return snap;
    }
    snap.visible = true;
    snap.alpha = alpha;
    snap.title = title;
    snap.artist = artist;
    snap.album = album;
    snap.artExpected = showArt && artExpected;
    snap.positionMs = positionAt(nowMs);
    snap.durationMs = durationMs;
    if (showSeek) {
        snap.levels = levels;
    }
    return snap;
}

}  // namespace visualizer::osd
