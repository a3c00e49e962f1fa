/*
 * Runs buildLayout on whole snapshots and checks which elements come out, where they stand and
 * which go first when space runs short. The frame size picks an archetype, the archetype places
 * art, texts and seek bar, and the result is a draw list in pixels whose texts are read here by
 * index: title, artist, album if it fits, then the two times. The last test covers the cache in
 * front of the layout, which reuses a list until its key changes.
 */
#include "visualizer/osd/osd_layout.h"

#include <gtest/gtest.h>

#include "tests/visualizer/osd/fixed_measurer.h"
#include "visualizer/osd/osd_elements.h"

namespace visualizer::osd {
namespace {

// The times print as 1:01 and 4:04, and 61000 / 244000 is a progress of 0.25. The argument only
// says whether art is expected; no picture is supplied.
NowPlayingSnapshot track(bool art = true) {
    NowPlayingSnapshot snap;
    snap.visible = true;
    snap.alpha = 0.75f;
    snap.title = "Title";
    snap.artist = "Artist";
    snap.album = "Album";
    snap.artExpected = art;
    snap.positionMs = 61000;
    snap.durationMs = 244000;
    snap.levels = {0.1f, 0.5f, 0.9f, 0.4f};
    return snap;
}

TEST(OsdLayout, ArchetypeByLogicalSize) {
    const OsdLayoutMetrics m;
    struct Case {
        int w, h;
        OsdArchetype expected;
    };
    // The cases sit on both sides of each border. Below 240 wide or 140 high the frame is Mini,
    // whatever its shape. Otherwise the ratio decides: 390 / 300 = 1.3 is still Wide and 389 is
    // Square, while 340 / 400 = 0.85 is still Tall and 341 is Square.
    const Case cases[] = {
        {239, 400, OsdArchetype::Mini}, {240, 139, OsdArchetype::Mini},
        {240, 140, OsdArchetype::Wide}, {500, 300, OsdArchetype::Wide},
        {390, 300, OsdArchetype::Wide}, {389, 300, OsdArchetype::Square},
        {340, 400, OsdArchetype::Tall}, {341, 400, OsdArchetype::Square},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseArchetype(c.w, c.h, m), c.expected) << c.w << "x" << c.h;
    }
}

// 1000 × 600 pixels at 2 pixels a point: 500 × 300 logical, margin 15, inner 470 × 270,
// the wide arrangement, every length doubled.
TEST(OsdLayout, WideGolden) {
    OsdLayoutMetrics m;
    m.uiScale = 2.0f;
    const vtest::FixedMeasurer measurer;
    const OsdSettings settings;
    const OsdDrawList list = buildLayout(track(), settings, 1000, 600, measurer, m);
    constexpr float kTol = 0.01f;
    EXPECT_EQ(list.viewportWidth, 1000);
    EXPECT_FLOAT_EQ(list.alpha, 0.75f);
    EXPECT_TRUE(list.rects.empty());
    ASSERT_EQ(list.images.size(), 1u);
    const OsdImage& art = list.images[0];
    EXPECT_NEAR(art.x, 30, kTol);
    EXPECT_NEAR(art.y, 46.239f, kTol);
    EXPECT_NEAR(art.w, 373.49f, kTol);
    // At this size the radius and the shadow are both 6 percent of the art's edge: 373.49 × 0.06 =
    // 22.409.
    EXPECT_NEAR(art.radius, 22.409f, kTol);
    EXPECT_NEAR(art.shadowSize, 22.409f, kTol);
    EXPECT_FLOAT_EQ(art.shadowOpacity, 0.5f);

    // Title and artist beside the art (no album below 320 points of height), then the times.
    ASSERT_EQ(list.texts.size(), 4u);
    const OsdText& title = list.texts[0];
    EXPECT_EQ(title.text, "Title");
    EXPECT_TRUE(title.bold);
    EXPECT_NEAR(title.x, 430.157f, kTol);
    EXPECT_NEAR(title.y, 190.73f, kTol);
    EXPECT_NEAR(title.size, 36.4f, kTol);
    const OsdText& artist = list.texts[1];
    EXPECT_FALSE(artist.bold);
    EXPECT_NEAR(artist.y, 190.73f + 45.5f, kTol);
    EXPECT_NEAR(artist.size, 31.2f, kTol);
    EXPECT_FLOAT_EQ(artist.color.a, kArtistOpacity);
    // One backdrop behind title and artist, one behind each time.
    ASSERT_EQ(list.backdrops.size(), 3u);
    const OsdBackdrop& block = list.backdrops[0];
    EXPECT_LT(block.x, title.x);
    EXPECT_LT(block.y, title.y);
    EXPECT_GT(block.y + block.h, artist.y + artist.size);
    EXPECT_GT(block.softness, 0.0f);
    // The soft edge reaches beyond the backdrop's own width, so it is added before comparing with
    // the right side of the frame.
    EXPECT_LT(block.x + block.w + block.softness, 1000.0f);

    ASSERT_EQ(list.seekprints.size(), 1u);
    const OsdSeekprint& seek = list.seekprints[0];
    EXPECT_NEAR(seek.x, 30, kTol);
    EXPECT_NEAR(seek.y, 462.633f, kTol);
    EXPECT_NEAR(seek.w, 940, kTol);
    EXPECT_NEAR(seek.h, 70.2f, kTol);
    // Bars are counted from the logical width, 470 / 4.5 = 104.4, so a denser screen gets wider
    // bars rather than more of them. Counting the 940 pixels would give 209.
    EXPECT_EQ(seek.bars.size(), 104u);
    EXPECT_FALSE(seek.plain);

    EXPECT_EQ(list.texts[2].text, "1:01");
    // The gap of 6 below the seek bar is doubled as well: 462.633 + 70.2 + 12 = 544.833.
    EXPECT_NEAR(list.texts[2].y, 544.833f, kTol);
    EXPECT_NEAR(list.texts[2].size, 23.333f, kTol);
    EXPECT_EQ(list.texts[3].text, "4:04");
    EXPECT_NEAR(list.texts[3].x, 970, kTol);
}

TEST(OsdLayout, WideWithoutTextCentresArt) {
    const OsdLayoutMetrics m;
    const vtest::FixedMeasurer measurer;
    NowPlayingSnapshot snap = track();
    // With all three texts empty there is no column beside the art, so it moves to the middle of
    // the 500 wide frame; the seek bar stays.
    snap.title.clear();
    snap.artist.clear();
    snap.album.clear();
    const OsdDrawList list = buildLayout(snap, OsdSettings{}, 500, 300, measurer, m);
    ASSERT_EQ(list.images.size(), 1u);
    EXPECT_NEAR(list.images[0].x + list.images[0].w / 2, 250, 0.01f);
    EXPECT_EQ(list.seekprints.size(), 1u);
}

// Growing the texts of a square frame drops the album line first, then the time texts, and
// only then shrinks the art, which goes altogether below the smallest edge.
TEST(OsdLayout, StackedDropOrder) {
    const vtest::FixedMeasurer measurer;
    bool sawAll = false, sawNoArt = false, sawShrunk = false;
    ASSERT_EQ(chooseArchetype(420, 400, OsdLayoutMetrics{}), OsdArchetype::Square);
    const float fullArt = 180;  // half the inner height of 360
    // Each pass enlarges the three text lines and lays out again in the same frame, so only the
    // text size drives what is dropped.
    for (float size = 10; size <= 150; size += 2) {
        OsdLayoutMetrics m;
        m.titleSize = size;
        m.artistSize = m.albumSize = 0.85f * size;
        const OsdDrawList list = buildLayout(track(), OsdSettings{}, 420, 400, measurer, m);
        // Without an album line, index 2 holds a time text or nothing, so the content is compared
        // and not just the count. Five texts are title, artist, album and two times; four are the
        // same without the album.
        const bool album = list.texts.size() >= 3 && list.texts[2].text == "Album";
        const bool times = list.texts.size() == (album ? 5u : 4u);
        const float art = list.images.empty() ? 0.0f : list.images[0].w;
        if (album) {
            EXPECT_TRUE(times) << size;
        }
        if (art < fullArt - 0.01f) {
            EXPECT_FALSE(album || times) << "art shrinks only after texts went, " << size;
            sawShrunk = sawShrunk || art > 0;
        }
        if (art > 0) {
            EXPECT_GE(art, m.artMin) << size;
        }
        // These flags prove that the range of sizes really passes through each stage; otherwise
        // the conditional checks above could pass without ever running.
        sawAll = sawAll || (album && times && art > 0);
        sawNoArt = sawNoArt || art == 0;
        // The seek bar is not part of the drop order and stays at every size.
        ASSERT_EQ(list.seekprints.size(), 1u);
    }
    EXPECT_TRUE(sawAll);
    EXPECT_TRUE(sawShrunk);
    EXPECT_TRUE(sawNoArt);
}

TEST(OsdLayout, ChipAndMini) {
    const vtest::FixedMeasurer measurer;
    const OsdLayoutMetrics m;
    OsdSettings chip;
    chip.chip = true;
    // A margin of 14 on both sides leaves 117 - 28 = 89 for the card, one short of the 90 that is
    // needed. At 118 the card is exactly 90 wide and stands on the bottom margin.
    EXPECT_TRUE(buildLayout(track(), chip, 117, 400, measurer, m).rects.empty())
        << "card of 89 is below the narrowest";
    const OsdDrawList card = buildLayout(track(), chip, 118, 400, measurer, m);
    ASSERT_EQ(card.rects.size(), 1u);
    EXPECT_FLOAT_EQ(card.rects[0].w, 90);
    EXPECT_FLOAT_EQ(card.rects[0].y, 400 - 14 - 76);
    EXPECT_FLOAT_EQ(card.rects[0].color.r, 0.0f);
    EXPECT_EQ(card.images.size(), 1u);

    const OsdDrawList mini = buildLayout(track(), OsdSettings{}, 239, 400, measurer, m);
    ASSERT_EQ(mini.texts.size(), 1u);
    // Only the start of the single line is fixed here, as more text may follow the title.
    EXPECT_EQ(mini.texts[0].text.substr(0, 5), "Title");
    EXPECT_TRUE(mini.texts[0].bold);
    ASSERT_EQ(mini.seekprints.size(), 1u);
    EXPECT_TRUE(mini.seekprints[0].plain);
    EXPECT_TRUE(mini.images.empty());
}

TEST(OsdLayout, EmptyLists) {
    const vtest::FixedMeasurer measurer;
    const OsdLayoutMetrics m;
    NowPlayingSnapshot hidden = track();
    hidden.visible = false;
    for (const auto& [w, h, snap] :
         {std::tuple{0, 300, track()}, std::tuple{300, 0, track()}, std::tuple{300, 300, hidden}}) {
        // An empty frame or a hidden snapshot must give an empty list, not a division by zero or
        // elements of size 0.
        const OsdDrawList list = buildLayout(snap, OsdSettings{}, w, h, measurer, m);
        EXPECT_TRUE(list.rects.empty() && list.images.empty() && list.texts.empty() &&
                    list.seekprints.empty());
    }
}

// Makes layout work visible: laying out text has to measure widths, so an unchanged count means
// that the cached list was reused.
class CountingMeasurer : public vtest::FixedMeasurer {
public:
    float widthOf(const std::string& text, float size) const override {
        ++calls;
        return FixedMeasurer::widthOf(text, size);
    }
    // Mutable because widthOf is const in the base class and still has to count.
    mutable int calls = 0;
};

TEST(OsdLayoutCache, RelaysOutOnlyWhenKeyChanges) {
    CountingMeasurer measurer;
    const OsdLayoutMetrics m;
    OsdLayoutCache cache;
    NowPlayingSnapshot snap = track();
    cache.build(snap, OsdSettings{}, 500, 300, measurer, m);
    const int afterFirst = measurer.calls;
    ASSERT_GT(afterFirst, 0);

    // Same second, other opacity and levels of the same count: kept, only alpha and
    // progress move.
    snap.alpha = 0.5f;
    // 61900 ms still prints as 1:01, so the key stays the same although the position moved.
    snap.positionMs = 61900;
    snap.levels = {0.9f, 0.9f, 0.9f, 0.9f};
    const OsdDrawList& kept = cache.build(snap, OsdSettings{}, 500, 300, measurer, m);
    EXPECT_EQ(measurer.calls, afterFirst);
    EXPECT_FLOAT_EQ(kept.alpha, 0.5f);
    ASSERT_EQ(kept.seekprints.size(), 1u);
    // Progress is written into the kept list on each build, so the bar moves smoothly between two
    // layouts.
    EXPECT_FLOAT_EQ(kept.seekprints[0].progress, 61900.0f / 244000.0f);
    EXPECT_NEAR(kept.seekprints[0].bars.front(), 0.1f, 1e-6f) << "bars wait for the next layout";

    snap.positionMs = 62000;  // next second: the time texts change
    const OsdDrawList& next = cache.build(snap, OsdSettings{}, 500, 300, measurer, m);
    EXPECT_GT(measurer.calls, afterFirst);
    EXPECT_EQ(next.texts[2].text, "1:02");
    // The new second forces a layout, and that also picks up the levels set earlier.
    EXPECT_NEAR(next.seekprints[0].bars.front(), 0.9f, 1e-6f);

    OsdLayoutMetrics scaled = m;
    scaled.uiScale = 2;
    EXPECT_NE(layoutKey(snap, OsdSettings{}, 500, 300, m),
              layoutKey(snap, OsdSettings{}, 500, 300, scaled));
    // Without a duration no times are shown, so the position must not enter the key; otherwise
    // each second would cause a layout with the same result.
    NowPlayingSnapshot noDuration = snap;
    noDuration.durationMs = 0;
    NowPlayingSnapshot noDurationLater = noDuration;
    noDurationLater.positionMs += 5000;
    EXPECT_EQ(layoutKey(noDuration, OsdSettings{}, 500, 300, m),
              layoutKey(noDurationLater, OsdSettings{}, 500, 300, m));
}

}  // namespace
}  // namespace visualizer::osd
