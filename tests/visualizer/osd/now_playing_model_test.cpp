/*
 * Checks the timing and state rules of the now-playing overlay, first as free functions fed with
 * tables of cases, then through a model driven by track, playback and hide events. Times are plain
 * millisecond values handed in by the caller, so a test can jump hours ahead, or ask about an
 * earlier moment, without sleeping. The model keeps a position anchor and the time its appearance
 * began, and works out position and opacity from them on request. Most model tests start from
 * playingModel and then check which events move those two and which leave them alone.
 */
#include "visualizer/osd/now_playing_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace visualizer::osd {
namespace {

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// State 1 adds the time since the anchor: 1000 + (600 - 100) = 1500. The other states return the
// anchor as it is. With a duration, 59000 + 5000 is cut to 60000. Without one the limit is the
// 32-bit maximum, since kMax32 - 10 + 1000 would otherwise wrap round to 989.
TEST(NowPlayingRules, PositionExtrapolation) {
    struct Case {
        const char* name;
        PlayState state;
        uint32_t anchor;
        uint64_t anchorTime;
        uint32_t duration;
        uint64_t now;
        uint32_t expected;
    };
    const Case cases[] = {
        {"playing runs on", 1, 1000, 100, 60000, 600, 1500},
        {"paused holds", 2, 1000, 100, 60000, 600, 1000},
        {"none holds", 0, 1000, 100, 60000, 600, 1000},
        {"capped at duration", 1, 59000, 0, 60000, 5000, 60000},
        {"clock before anchor counts as no time", 1, 1000, 500, 60000, 100, 1000},
        {"no duration, no cap", 1, 1000, 0, 0, 90000, 91000},
        {"no duration saturates instead of wrapping", 1, kMax32 - 10, 0, 0, 1000, kMax32},
        {"no duration, huge elapsed", 1, 5, 0, 0, std::numeric_limits<uint64_t>::max(), kMax32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extrapolatePosition(c.state, c.anchor, c.anchorTime, c.duration, c.now),
                  c.expected)
            << c.name;
    }
}

// In mode 1 the hold is counted from the end of the fade-in, so with 400 and 6000 the fade-out
// runs from 6400 to 6800, and at 6500 the opacity is 1 - 100/400 = 0.75. The cases at 5999 and
// 6399 pin the last opaque millisecond.
TEST(NowPlayingRules, AppearanceOpacityByModeAndPhase) {
    struct Case {
        uint8_t mode;
        uint32_t fade;
        uint32_t hold;
        uint64_t sinceShown;
        float expected;
    };
    const uint64_t shownAt = 10000;
    const Case cases[] = {
        // Mode 0: nothing in any phase.
        {0, 400, 6000, 0, 0.0f},
        {0, 400, 6000, 1000, 0.0f},
        {0, 0, 6000, 1000, 0.0f},
        // Mode 1: fade in, hold, fade out, gone.
        {1, 400, 6000, 0, 0.0f},
        {1, 400, 6000, 100, 0.25f},
        {1, 400, 6000, 400, 1.0f},
        {1, 400, 6000, 6399, 1.0f},
        {1, 400, 6000, 6500, 0.75f},
        {1, 400, 6000, 6800, 0.0f},
        {1, 400, 6000, 100000, 0.0f},
        // Mode 1 without fade: opaque for the hold, then gone at once.
        {1, 0, 6000, 0, 1.0f},
        {1, 0, 6000, 5999, 1.0f},
        {1, 0, 6000, 6000, 0.0f},
        // Mode 2: fades in and stays.
        {2, 400, 6000, 200, 0.5f},
        {2, 400, 6000, 400, 1.0f},
        {2, 400, 6000, 1000000, 1.0f},
        {2, 0, 6000, 0, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(appearanceOpacity(c.mode, c.fade, c.hold, shownAt, shownAt + c.sinceShown),
                        c.expected)
            << "mode " << int(c.mode) << " fade " << c.fade << " at +" << c.sinceShown;
    }
    // The times are unsigned: a plain subtraction here would wrap to a huge elapsed time, which
    // mode 2 would show as fully opaque.
    EXPECT_EQ(appearanceOpacity(2, 400, 6000, shownAt, shownAt - 1), 0.0f) << "clock before start";
}

TEST(NowPlayingRules, HiddenFadeAndReanchorTolerance) {
    EXPECT_FLOAT_EQ(hiddenOpacity(400, 1000, 1000), 1.0f);
    EXPECT_FLOAT_EQ(hiddenOpacity(400, 1000, 1300), 0.25f);
    EXPECT_FLOAT_EQ(hiddenOpacity(400, 1000, 1400), 0.0f);
    // A clock reading before the hide counts as no time passed, so the opacity stays at 1.
    EXPECT_FLOAT_EQ(hiddenOpacity(400, 1000, 900), 1.0f);
    EXPECT_FLOAT_EQ(hiddenOpacity(0, 1000, 1000), 0.0f);

    struct Case {
        uint32_t reported;
        uint32_t extrapolated;
        bool within;
    };
    // The limit of 1500 is inclusive in both directions. The kMax32 pairs guard the subtraction: 0
    // - kMax32 in 32 bits wraps to 1, which would pass for a tiny difference.
    const Case cases[] = {
        {11500, 10000, true}, {11501, 10000, false}, {8500, 10000, true},
        {8499, 10000, false}, {0, 1500, true},       {0, 1501, false},
        {kMax32, 0, false},   {0, kMax32, false},    {10000, 10000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withinReanchorTolerance(c.reported, c.extrapolated), c.within)
            << c.reported << " vs " << c.extrapolated;
    }
}

// The track comes first, then playback from position 0, both at the same moment. With now = 0,
// later times in a test read directly as elapsed time.
NowPlayingModel playingModel(uint64_t now) {
    NowPlayingModel model;
    model.onTrackChanged("T", "A", "B", "id1", true, 200000, now);
    model.onPlayback(1, 0, 200000, now);
    return model;
}

// Later tests count on these defaults: a fade of 400 and a hold of 6000 make an appearance opaque
// from 400 to 6400 and gone at 6800.
TEST(NowPlayingModel, FreshModelHasDefaults) {
    NowPlayingModel model;
    EXPECT_EQ(model.mode, 1);
    EXPECT_EQ(model.holdMs, 6000u);
    EXPECT_EQ(model.fadeMs, 400u);
    EXPECT_TRUE(model.showArt && model.showText && model.showSeek);
    EXPECT_FALSE(model.chip || model.reserved || model.hasTrack || model.shown);
    EXPECT_FALSE(model.snapshot(0).visible);
}

TEST(NowPlayingModel, AppearanceStartsInvisibleThenFadesIn) {
    NowPlayingModel model;
    model.onTrackChanged("Title", "Artist", "Album", "id1", true, 200000, 1000);
    EXPECT_FALSE(model.snapshot(1000).visible);
    const NowPlayingSnapshot next = model.snapshot(1016);
    EXPECT_TRUE(next.visible);
    EXPECT_FLOAT_EQ(next.alpha, 16.0f / 400.0f);
    EXPECT_EQ(next.title, "Title");
    EXPECT_TRUE(next.artExpected);

    // The fade length is read at each query, so changing it also affects an appearance already
    // under way.
    model.fadeMs = 0;
    EXPECT_TRUE(model.snapshot(1000).visible);
    EXPECT_EQ(model.snapshot(1000).alpha, 1.0f);
}

TEST(NowPlayingModel, ReanchorWithinTolerance) {
    NowPlayingModel model = playingModel(0);
    model.onPlayback(1, 11500, 200000, 10000);  // +1,500 ahead of 10,000: kept
    EXPECT_EQ(model.anchorPositionMs, 0u);
    EXPECT_EQ(model.positionAt(10000), 10000u);
    model.onPlayback(1, 11501, 200000, 10000);  // +1,501: taken
    EXPECT_EQ(model.anchorPositionMs, 11501u);
    EXPECT_EQ(model.anchorTimeMs, 10000u);
    // The anchor of 11501 has run on to 12501 by now and the report is 11001, exactly 1500 behind.
    model.onPlayback(1, 11501 - 1500 + 1000, 200000, 11000);  // 1,500 behind: kept
    EXPECT_EQ(model.anchorPositionMs, 11501u);

    model.onPlayback(2, 20000, 200000, 12000);  // pause takes the position
    EXPECT_EQ(model.positionAt(50000), 20000u);
    // 20100 is only 100 away from the held position, well within tolerance. The change of state
    // must still move the anchor, or the time spent paused would count as played.
    model.onPlayback(1, 20100, 200000, 13000);  // resume always re-anchors
    EXPECT_EQ(model.anchorPositionMs, 20100u);
    EXPECT_EQ(model.anchorTimeMs, 13000u);
}

TEST(NowPlayingModel, DurationZeroRules) {
    NowPlayingModel model = playingModel(0);
    // A duration of 0 means unknown in a playback report, but a track change stores it as given.
    model.onPlayback(1, 0, 0, 100);  // keeps the known duration
    EXPECT_EQ(model.durationMs, 200000u);
    model.onTrackChanged("T", "A", "B", "id1", true, 0, 200);  // same track, duration 0 stored
    EXPECT_EQ(model.durationMs, 0u);
    EXPECT_EQ(model.positionAt(300000), 300000u) << "no longer capped";
    // A duration of 0 never lets the position wrap around to a small value.
    model.anchorPositionMs = kMax32 - 5;
    model.anchorTimeMs = 0;
    EXPECT_EQ(model.positionAt(1000), kMax32);
}

// The id alone decides whether a track is the same: new title, artist and album under id1 update
// the text and restart nothing.
TEST(NowPlayingModel, SameTrackUpdatesButKeepsPositionLevelsAppearance) {
    NowPlayingModel model = playingModel(0);
    model.levels = {0.1f, 0.2f};
    // 50000 is far from the extrapolated 5000, so it becomes the anchor that the next track update
    // has to preserve.
    model.onPlayback(1, 50000, 200000, 5000);
    model.onTrackChanged("T2", "A2", "B2", "id1", false, 210000, 6000);
    EXPECT_EQ(model.title, "T2");
    EXPECT_FALSE(model.artExpected);
    EXPECT_EQ(model.durationMs, 210000u);
    EXPECT_EQ(model.anchorPositionMs, 50000u);
    EXPECT_EQ(model.levels.size(), 2u);
    EXPECT_EQ(model.shownAtMs, 0u);

    model.onTrackChanged("N", "", "", "id2", true, 1000, 7000);
    EXPECT_EQ(model.anchorPositionMs, 0u);
    EXPECT_EQ(model.anchorTimeMs, 7000u);
    EXPECT_TRUE(model.levels.empty());
    EXPECT_EQ(model.shownAtMs, 7000u);
}

TEST(NowPlayingModel, PlayStateChangeRestartsOnlyWhenInvisible) {
    NowPlayingModel model = playingModel(0);
    model.onPlayback(2, 3000, 200000, 3000);  // during the hold: not prolonged
    EXPECT_EQ(model.shownAtMs, 0u);
    EXPECT_EQ(model.alphaAt(6800), 0.0f);
    // The appearance that began at 0 ended at 6800, so at 7000 the opacity is 0 and the change of
    // state may start a new one.
    model.onPlayback(1, 3000, 200000, 7000);  // after the fade-out: a new appearance
    EXPECT_EQ(model.shownAtMs, 7000u);
    model.onPlayback(1, 3000, 200000, 7100);  // same state: nothing
    EXPECT_EQ(model.shownAtMs, 7000u);
}

TEST(NowPlayingModel, UserHide) {
    NowPlayingModel model = playingModel(0);
    // The return value tells whether the overlay is now hidden: true here, false when the second
    // call brings it back.
    EXPECT_TRUE(model.toggleVisible(1000));
    EXPECT_FLOAT_EQ(model.alphaAt(1200), 0.5f);
    EXPECT_EQ(model.alphaAt(1400), 0.0f);
    // Neither a state change nor a new track ends the hide.
    model.onPlayback(2, 100, 200000, 2000);
    model.onTrackChanged("N", "", "", "id2", true, 1000, 2100);
    EXPECT_FALSE(model.snapshot(3000).visible);
    EXPECT_FALSE(model.toggleVisible(4000));
    // Showing again starts a fresh appearance, with its own fade-in, instead of resuming the old
    // one.
    EXPECT_EQ(model.shownAtMs, 4000u);
    EXPECT_FLOAT_EQ(model.alphaAt(4200), 0.5f);

    // Hiding after the overlay had gone flashes it in at full opacity, then fades it out.
    NowPlayingModel gone = playingModel(0);
    EXPECT_EQ(gone.alphaAt(20000), 0.0f);
    gone.toggleVisible(20000);
    EXPECT_EQ(gone.alphaAt(20000), 1.0f);
    EXPECT_EQ(gone.alphaAt(20400), 0.0f);

    // Without a fade there is no flash either: the same hide gives 0 from its first millisecond.
    gone.fadeMs = 0;
    EXPECT_EQ(gone.alphaAt(20000), 0.0f);
}

TEST(NowPlayingModel, SnapshotFollowsSettingsAndClear) {
    NowPlayingModel model = playingModel(0);
    // Mode 2 never fades out, which keeps the overlay visible at 100000, long after mode 1 would
    // have ended.
    model.mode = 2;
    model.levels = {0.5f};
    NowPlayingSnapshot snap = model.snapshot(100000);
    EXPECT_TRUE(snap.visible);
    EXPECT_EQ(snap.positionMs, 100000u);
    EXPECT_EQ(snap.durationMs, 200000u);
    EXPECT_EQ(snap.levels.size(), 1u);
    model.showArt = false;
    model.showSeek = false;
    snap = model.snapshot(100000);
    EXPECT_FALSE(snap.artExpected);
    EXPECT_TRUE(snap.levels.empty());

    // Clearing drops the track and playback state, so even mode 2 has nothing to show a
    // millisecond later.
    model.clear(100000);
    snap = model.snapshot(100001);
    EXPECT_FALSE(snap.visible);
    EXPECT_TRUE(snap.title.empty());
    EXPECT_EQ(model.playState, 0);
    EXPECT_EQ(model.mode, 2) << "settings survive clear";
}

}  // namespace
}  // namespace visualizer::osd
