#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace visualizer::osd {

// How the overlay shows itself; the host replaces the record whole.
struct OsdSettings {
    static constexpr uint8_t kModeOff = 0;
    static constexpr uint8_t kModeAuto = 1;
    static constexpr uint8_t kModeAlways = 2;

    uint8_t mode = kModeAuto;
    uint32_t holdMs = 6000;
    uint32_t fadeMs = 400;
    bool showArt = true;
    bool showText = true;
    bool showSeek = true;
    bool reserved = false;
    bool chip = false;
};

// 0 none, 1 playing, 2 and 3 further host states. Only playing moves the position.
using PlayState = uint8_t;
inline constexpr PlayState kPlayStatePlaying = 1;

// Self-contained per-frame copy of what the overlay shows.
struct NowPlayingSnapshot {
    bool visible = false;
    float alpha = 0.0f;
    std::string title;
    std::string artist;
    std::string album;
    bool artExpected = false;
    uint32_t positionMs = 0;
    uint32_t durationMs = 0;
    std::vector<float> levels;
};

// The position the overlay shows: while playing it runs on from the anchor, capped at the
// duration. Without a duration it is held at the largest value rather than wrapping.
uint32_t extrapolatePosition(PlayState state, uint32_t anchorPositionMs, uint64_t anchorTimeMs,
                             uint32_t durationMs, uint64_t nowMs);

// Opacity of an appearance that began at `shownAtMs`, ignoring a user hide.
float appearanceOpacity(uint8_t mode, uint32_t fadeMs, uint32_t holdMs, uint64_t shownAtMs,
                        uint64_t nowMs);

// Opacity after the user hid the overlay at `hiddenAtMs`: a fade from full to nothing.
float hiddenOpacity(uint32_t fadeMs, uint64_t hiddenAtMs, uint64_t nowMs);

// Whether a report at `reportedMs` while playing on is close enough to the extrapolated
// position to be ignored (within 1,500 ms either way).
bool withinReanchorTolerance(uint32_t reportedMs, uint32_t extrapolatedMs);

// The overlay's state over time. It never reads a clock: every time is a value of the
// overlay clock passed in by the caller. No lock: all calls come from the thread that
// drives the visualizer.
class NowPlayingModel : public OsdSettings {
public:
    static constexpr int64_t kReanchorToleranceMs = 1500;

    void onTrackChanged(const std::string& newTitle, const std::string& newArtist,
                        const std::string& newAlbum, const std::string& newTrackId,
                        bool newArtExpected, uint32_t newDurationMs, uint64_t nowMs);
    void onPlayback(PlayState state, uint32_t positionMs, uint32_t newDurationMs, uint64_t nowMs);
    uint32_t positionAt(uint64_t nowMs) const;
    float alphaAt(uint64_t nowMs) const;
    bool toggleVisible(uint64_t nowMs);
    void clear(uint64_t nowMs);
    NowPlayingSnapshot snapshot(uint64_t nowMs) const;

    // Starts a fresh appearance (used by the host's wake-up as well).
    void startAppearance(uint64_t nowMs) {
        shownAtMs = nowMs;
        shown = true;
    }

    OsdSettings& settings() { return *this; }
    const OsdSettings& settings() const { return *this; }

    std::string title;
    std::string artist;
    std::string album;
    std::string trackId;
    bool artExpected = false;
    bool hasTrack = false;
    uint32_t durationMs = 0;
    PlayState playState = 0;
    uint32_t anchorPositionMs = 0;
    uint64_t anchorTimeMs = 0;
    std::vector<float> levels;
    uint64_t shownAtMs = 0;
    bool shown = false;
    bool userHidden = false;
    uint64_t hiddenAtMs = 0;

private:
    bool invisibleIgnoringHide(uint64_t nowMs) const;
};

}  // namespace visualizer::osd
