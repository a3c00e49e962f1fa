// The provider over real DejaVu faces and a recording renderer: the background path, the
// run cache and its eviction, substitutes, sizes, font changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/poll.h"
#include "tests/visualizer/osd/font_fixture.h"
#include "visualizer/engine/recording_renderer.h"
#include "visualizer/osd/stb_text_provider.h"
#include "visualizer/osd/text_run_rules.h"

namespace {

using visualizer::RecordingRenderer;
using visualizer::osd::OsdColor;
using visualizer::osd::StbTextProvider;
using visualizer::osd::TextRun;

class TextProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fonts.found()) << "DejaVu fonts (fonts-dejavu-core) not found by fontconfig";
        ASSERT_TRUE(provider.setFonts(fonts.regular, fonts.bold));
    }

    // The run itself (not a stand-in) once the worker has made it.
    TextRun awaitRun(const std::string& text, float size, bool bold = false,
                     OsdColor colour = OsdColor{}) {
        TextRun run;
        const bool made = vtest::eventually([&] {
            run = provider.acquireRun(renderer, text, size, bold, colour);
            return run.texture != 0 && provider.isCached(text, size, bold, colour);
        });
        EXPECT_TRUE(made) << text;
        return run;
    }

    vtest::SystemFonts fonts;
    RecordingRenderer renderer;
    StbTextProvider provider;
};

TEST_F(TextProviderTest, BackgroundRunArrivesOnceAndIsThenReused) {
    const TextRun first = provider.acquireRun(renderer, "Title", 22.0f, false, OsdColor{});
    EXPECT_EQ(first.texture, 0u);
    EXPECT_EQ(provider.pendingCount(), 1u);
    // Asking again while it is made posts nothing more.
    static_cast<void>(provider.acquireRun(renderer, "Title", 22.0f, false, OsdColor{}));
    EXPECT_LE(provider.pendingCount(), 1u);

    const TextRun run = awaitRun("Title", 22.0f);
    EXPECT_EQ(renderer.uploadCount(), 1u);
    EXPECT_EQ(provider.pendingCount(), 0u);
    EXPECT_EQ(provider.cachedRunCount(), 1u);
    const TextRun again = provider.acquireRun(renderer, "Title", 22.0f, false, OsdColor{});
    EXPECT_EQ(again.texture, run.texture);
    EXPECT_EQ(renderer.uploadCount(), 1u);

    // The texture holds the rasterised bitmap, at the quantised size, with its advance.
    const RecordingRenderer::Texture* texture = renderer.texture(run.texture);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(static_cast<int>(texture->width), run.width);
    EXPECT_EQ(static_cast<int>(texture->height), run.height);
    EXPECT_EQ(texture->pixels.size(), static_cast<size_t>(run.width * run.height * 4));
    EXPECT_FLOAT_EQ(run.advance, provider.widthOf("Title", visualizer::osd::quantizeSize(22.0f)));
    EXPECT_GT(run.advance, 0.0f);
}

TEST_F(TextProviderTest, SizesShareRunsByQuantisedStep) {
    const TextRun a = provider.acquireRunSync(renderer, "Album", 24.3f, false, OsdColor{});
    ASSERT_NE(a.texture, 0u);
    EXPECT_TRUE(provider.isCached("Album", 24.6f, false, OsdColor{}));
    EXPECT_EQ(provider.acquireRunSync(renderer, "Album", 24.6f, false, OsdColor{}).texture,
              a.texture);
    EXPECT_FALSE(provider.isCached("Album", 24.0f, false, OsdColor{}));
    EXPECT_NE(provider.acquireRunSync(renderer, "Album", 24.0f, false, OsdColor{}).texture,
              a.texture);
    // Bold and colour make runs of their own.
    EXPECT_FALSE(provider.isCached("Album", 24.3f, true, OsdColor{}));
    EXPECT_FALSE(provider.isCached("Album", 24.3f, false, OsdColor{1, 1, 1, 0.5f}));
    // widthOf measures at the exact size.
    EXPECT_LT(provider.widthOf("Album", 24.3f), provider.widthOf("Album", 24.6f));
}

TEST_F(TextProviderTest, PendingRunsAreStoodInForByTheNearestCachedSize) {
    const TextRun at20 = provider.acquireRunSync(renderer, "Artist", 20.0f, false, OsdColor{});
    const TextRun at40 = provider.acquireRunSync(renderer, "Artist", 40.0f, false, OsdColor{});
    ASSERT_NE(at20.texture, 0u);
    ASSERT_NE(at40.texture, 0u);
    // 26 quantises to about 26.4 (nearer 20), 33 to about 33.7 (nearer 40). Each first ask
    // is answered at once, before its own run can have been made in the background; a
    // substitute keeps its own geometry.
    const TextRun for26 = provider.acquireRun(renderer, "Artist", 26.0f, false, OsdColor{});
    EXPECT_EQ(for26.texture, at20.texture);
    EXPECT_EQ(for26.width, at20.width);
    EXPECT_EQ(provider.acquireRun(renderer, "Artist", 33.0f, false, OsdColor{}).texture,
              at40.texture);
    // Other texts, faces or colours never stand in.
    EXPECT_EQ(provider.acquireRun(renderer, "Artists", 26.0f, false, OsdColor{}).texture, 0u);
    EXPECT_EQ(provider.acquireRun(renderer, "Artist", 26.0f, true, OsdColor{}).texture, 0u);
    EXPECT_EQ(provider.acquireRun(renderer, "Artist", 26.0f, false, OsdColor{0, 0, 0, 1}).texture,
              0u);
    // Once made, the real run replaces the stand-in.
    const TextRun real = awaitRun("Artist", 26.0f);
    EXPECT_NE(real.texture, at20.texture);
    EXPECT_NE(real.width, at20.width);
}

TEST_F(TextProviderTest, TheNinetySeventhRunEvictsTheLeastRecentlyUsed) {
    std::vector<TextRun> runs;
    for (int i = 0; i < 96; ++i) {
        runs.push_back(provider.acquireRunSync(renderer, "run " + std::to_string(i), 14.0f, false,
                                               OsdColor{}));
        ASSERT_NE(runs.back().texture, 0u);
    }
    EXPECT_EQ(provider.cachedRunCount(), 96u);
    EXPECT_TRUE(renderer.destroyedTextures.empty());
    // Touching run 0 makes run 1 the least recently used.
    EXPECT_EQ(provider.acquireRun(renderer, "run 0", 14.0f, false, OsdColor{}).texture,
              runs[0].texture);
    const TextRun extra = provider.acquireRunSync(renderer, "run 96", 14.0f, false, OsdColor{});
    ASSERT_NE(extra.texture, 0u);
    EXPECT_EQ(provider.cachedRunCount(), 96u);
    ASSERT_EQ(renderer.destroyedTextures.size(), 1u);
    EXPECT_EQ(renderer.destroyedTextures[0], runs[1].texture);
    EXPECT_TRUE(provider.isCached("run 0", 14.0f, false, OsdColor{}));
    EXPECT_FALSE(provider.isCached("run 1", 14.0f, false, OsdColor{}));
    EXPECT_TRUE(provider.isCached("run 2", 14.0f, false, OsdColor{}));

    // A run finished in the background evicts the same way.
    const TextRun late = awaitRun("run 97", 14.0f);
    ASSERT_NE(late.texture, 0u);
    ASSERT_EQ(renderer.destroyedTextures.size(), 2u);
    EXPECT_EQ(renderer.destroyedTextures[1], runs[2].texture);
    EXPECT_EQ(provider.cachedRunCount(), 96u);
}

TEST_F(TextProviderTest, AnImmediateRunTakesOverAPendingOne) {
    EXPECT_EQ(provider.acquireRun(renderer, "0:42", 14.0f, false, OsdColor{}).texture, 0u);
    const TextRun now = provider.acquireRunSync(renderer, "0:42", 14.0f, false, OsdColor{});
    ASSERT_NE(now.texture, 0u);
    EXPECT_EQ(provider.pendingCount(), 0u);
    // Whenever the late job ends, its bitmap is dropped: the cached run stays.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(provider.acquireRun(renderer, "0:42", 14.0f, false, OsdColor{}).texture,
                  now.texture);
    }
    EXPECT_EQ(renderer.uploadCount(), 1u);
}

TEST_F(TextProviderTest, RunsMadeBeforeAFontChangeAreNotReusedAfterIt) {
    const TextRun sans = provider.acquireRunSync(renderer, "Mono?", 20.0f, false, OsdColor{});
    ASSERT_NE(sans.texture, 0u);
    EXPECT_EQ(provider.acquireRun(renderer, "Pending", 20.0f, false, OsdColor{}).texture, 0u);
    ASSERT_TRUE(provider.setFonts(fonts.mono, fonts.bold));
    EXPECT_EQ(provider.pendingCount(), 0u);
    EXPECT_FALSE(provider.isCached("Mono?", 20.0f, false, OsdColor{}));
    // Neither the old run nor an old size of it stands in.
    EXPECT_EQ(provider.acquireRun(renderer, "Mono?", 20.0f, false, OsdColor{}).texture, 0u);
    const TextRun mono = awaitRun("Mono?", 20.0f);
    EXPECT_NE(mono.texture, sans.texture);
    EXPECT_NE(mono.advance, sans.advance);
    EXPECT_FLOAT_EQ(mono.advance, provider.widthOf("Mono?", visualizer::osd::quantizeSize(20.0f)));
    static_cast<void>(awaitRun("Pending", 20.0f));

    // A file that does not load leaves its face as it was.
    EXPECT_TRUE(provider.setFonts("/nonexistent.ttf", "/nonexistent-bold.ttf"));
    EXPECT_TRUE(provider.isCached("Mono?", 20.0f, false, OsdColor{}));
}

TEST_F(TextProviderTest, FinishedBitmapsNobodyAsksForAgainDoNotPileUp) {
    // As while a window is resized: every frame asks for texts at sizes never asked again.
    for (int i = 0; i < 96; ++i) {
        static_cast<void>(
            provider.acquireRun(renderer, "size " + std::to_string(i), 12.0f, false, OsdColor{}));
    }
    ASSERT_TRUE(vtest::eventually([&] { return provider.finishedPendingCount() == 96u; }));
    static_cast<void>(provider.acquireRun(renderer, "one more", 12.0f, false, OsdColor{}));
    EXPECT_EQ(provider.pendingCount(), 1u);
    // The one still wanted arrives as usual.
    EXPECT_NE(awaitRun("one more", 12.0f).texture, 0u);
    EXPECT_EQ(renderer.uploadCount(), 1u);
}

TEST(TextProviderUnreadyTest, WithoutARegularFaceNothingIsMeasuredOrMade) {
    RecordingRenderer renderer;
    StbTextProvider provider;
    EXPECT_FALSE(provider.ready());
    EXPECT_FALSE(provider.setFonts("/nonexistent.ttf", "/dev/null"));
    EXPECT_EQ(provider.widthOf("Title", 20.0f), 0.0f);
    EXPECT_EQ(provider.acquireRun(renderer, "Title", 20.0f, false, OsdColor{}).texture, 0u);
    EXPECT_EQ(provider.acquireRunSync(renderer, "Title", 20.0f, false, OsdColor{}).texture, 0u);
    EXPECT_EQ(provider.pendingCount(), 0u);
    EXPECT_EQ(renderer.uploadCount(), 0u);
}

TEST_F(TextProviderTest, EmptyTextsAndSizesPostNothing) {
    for (const float size : {0.0f, -1.0f}) {
        EXPECT_EQ(provider.widthOf("Title", size), 0.0f);
        EXPECT_EQ(provider.acquireRun(renderer, "Title", size, false, OsdColor{}).texture, 0u);
        EXPECT_EQ(provider.acquireRunSync(renderer, "Title", size, false, OsdColor{}).texture, 0u);
    }
    EXPECT_EQ(provider.widthOf("", 20.0f), 0.0f);
    EXPECT_EQ(provider.acquireRun(renderer, "", 20.0f, false, OsdColor{}).texture, 0u);
    EXPECT_EQ(provider.pendingCount(), 0u);
    EXPECT_EQ(renderer.uploadCount(), 0u);
}

TEST_F(TextProviderTest, DestroyingWithJobsQueuedRunsThemOut) {
    auto local = std::make_unique<StbTextProvider>();
    ASSERT_TRUE(local->setFonts(fonts.regular, fonts.bold));
    for (int i = 0; i < 20; ++i) {
        static_cast<void>(
            local->acquireRun(renderer, "queued " + std::to_string(i), 30.0f, true, OsdColor{}));
    }
    local.reset();
    EXPECT_EQ(renderer.uploadCount(), 0u);
}

}  // namespace
