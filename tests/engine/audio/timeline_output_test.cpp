/*
 * Drives OutputSubmissionTimeline through the steps an output callback takes: beginPipeline binds
 * a renderer epoch to a submission epoch, recordFinalRender reports rendered frames, and
 * recordSubmittedFrames pairs them with frames handed on. The lookups then translate submitted
 * positions back into render positions or estimate what has been heard. Positions are compared as
 * epoch and frame together, so a frame number has meaning only within its epoch.
 * EpochMonotonicCursor is checked directly at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/audio/core/output_position_timeline.h"

namespace {

using player::CursorLookup;
using player::FrameCursor;
using player::OutputSubmissionTimeline;

TEST(OutputTimelineTest, RebindingTheSameRendererKeepsTheCounts) {
    OutputSubmissionTimeline t;
    EXPECT_EQ(t.finalRenderAtSubmitted().status, CursorLookup::kNotAvailable);
    EXPECT_EQ(t.recordSubmittedFrames(64).status, 1u);  // no pipeline

    FrameCursor first = t.beginPipeline(42, 1000);
    EXPECT_NE(first.epoch, 0u);
    EXPECT_EQ(first.frame, 0u);
    t.recordFinalRender(42, 256);
    t.recordSubmittedFrames(256);
    // The start frame passed here is ignored because epoch 42 is still bound: the next render
    // frame stays 1000 + 256 = 1256 instead of restarting at 0.
    FrameCursor again = t.beginPipeline(42, 0);
    EXPECT_EQ(again.epoch, first.epoch);
    EXPECT_EQ(again.frame, 256u);
    EXPECT_EQ(t.nextRenderFrame(), 1256u);

    FrameCursor other = t.beginPipeline(43, 0);
    EXPECT_NE(other.epoch, first.epoch);
    EXPECT_EQ(other.frame, 0u);
}

TEST(OutputTimelineTest, PairsRenderedBlocksWithSubmittedFrames) {
    OutputSubmissionTimeline t;
    FrameCursor pipe = t.beginPipeline(7, 0);
    std::vector<OutputSubmissionTimeline::SubmittedRenderBlock> seen;
    auto observe = [&](const OutputSubmissionTimeline::SubmittedRenderBlock& b) {
        seen.push_back(b);
    };

    // 512 rendered, 256 submitted: a 256-frame pair.
    auto r = t.recordFinalRender(7, 512);
    EXPECT_EQ(r.status, CursorLookup::kFound);
    EXPECT_EQ(r.value, 512u);
    auto b = t.recordSubmittedFrames(256, observe);
    EXPECT_EQ(b.status, 0u);
    EXPECT_EQ(b.frames, 256u);
    EXPECT_EQ(b.submitted, (FrameCursor{pipe.epoch, 0}));
    EXPECT_EQ(b.rendered, (FrameCursor{7, 0}));
    ASSERT_EQ(seen.size(), 1u);

    // A callback in which the renderer recorded nothing (another epoch) advances the
    // submitted count without a pair.
    EXPECT_EQ(t.recordFinalRender(8, 256).status, CursorLookup::kOtherEpoch);
    t.clearPendingRender();
    EXPECT_EQ(t.recordSubmittedFrames(256, observe).status, 1u);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(t.submittedFrameCursor(), (FrameCursor{pipe.epoch, 512}));

    // Equal, continuing callbacks coalesce into one record.
    for (int i = 0; i < 10; ++i) {
        t.clearPendingRender();
        t.recordFinalRender(7, 128);
        t.recordSubmittedFrames(128, observe);
    }
    EXPECT_EQ(t.mappings().head(), 2u);
    auto at = t.finalRenderAtSubmitted();
    EXPECT_EQ(at.status, CursorLookup::kFound);
    // The run starts at render frame 512, although only 256 of the first 512 were paired, because
    // recordFinalRender had already counted them all. Ten blocks of 128 add 1280, so the end is
    // 1792.
    EXPECT_EQ(at.cursor, (FrameCursor{7, 512 + 1280}));
    EXPECT_EQ(at.value, 7u);  // the tag is the render epoch
}

TEST(OutputTimelineTest, HeardPositionNeverMovesBack) {
    OutputSubmissionTimeline t;
    EXPECT_EQ(t.heardCursor(0, true).status, CursorLookup::kNotAvailable);
    FrameCursor pipe = t.beginPipeline(3, 0);
    t.recordFinalRender(3, 1000);
    t.recordSubmittedFrames(1000);
    EXPECT_EQ(t.heardCursor(0, false).status, CursorLookup::kNotAvailable);
    auto h = t.heardCursor(5000, true);  // queue larger than what was submitted
    EXPECT_EQ(h.status, CursorLookup::kFound);
    EXPECT_EQ(h.cursor, (FrameCursor{pipe.epoch, 0}));
    EXPECT_EQ(t.heardCursor(400, true).cursor.frame, 600u);
    // 1000 submitted minus 900 queued gives 100, behind the 600 already reported, so the earlier
    // answer is held.
    EXPECT_EQ(t.heardCursor(900, true).cursor.frame, 600u);

    player::EpochMonotonicCursor c;
    EXPECT_EQ(c.publish({1, 5}).status, CursorLookup::kNotAvailable);
    c.reset(1);
    c.publish({1, 5});
    // A cursor from another epoch is refused, and the result carries the last accepted position
    // instead of 9.
    auto other = c.publish({2, 9});
    EXPECT_EQ(other.status, CursorLookup::kOtherEpoch);
    EXPECT_EQ(other.cursor, (FrameCursor{1, 5}));
}

}  // namespace
