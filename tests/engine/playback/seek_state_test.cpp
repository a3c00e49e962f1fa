#include <gtest/gtest.h>

#include "engine/playback/controller/seek_state.h"

namespace {

using player::SeekState;
using Claim = SeekState::OpenClaim;

// Which stream a pending seek goes to when a stream joins: one recorded without an item is
// taken by the first stream to join, another track's seek is not carried out on it and is
// kept only while that track is the one shown.
TEST(SeekState, AJoiningStreamClaimsOnlyItsOwnSeek) {
    struct Case {
        const char* what;
        bool recorded;
        const char* seekItem;
        const char* opened;
        const char* shown;
        Claim claim;
        bool stillPending;
    };
    const Case cases[] = {
        {"nothing asked", false, "", "a", "a", Claim::None, false},
        {"seek for the opening track", true, "a", "a", "a", Claim::Apply, true},
        {"seek without an item", true, "", "b", "a", Claim::Apply, true},
        {"stream of no item", true, "a", "", "a", Claim::Apply, true},
        {"the shown track's seek outlives another open", true, "a", "b", "a", Claim::Skipped, true},
        {"a seek for a track left behind", true, "a", "b", "c", Claim::Skipped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeekState seeks;
        if (c.recorded) seeks.record(4000, c.seekItem, 0, 0);
        SeekState::Pending got;
        EXPECT_EQ(seeks.claimForOpen(c.opened, c.shown, &got), c.claim);
        if (c.claim == Claim::Apply) EXPECT_EQ(got.targetMs, 4000u);
        unsigned int ms = 0;
        EXPECT_EQ(seeks.pending(&ms), c.stillPending);
        if (c.stillPending) EXPECT_EQ(ms, 4000u);
    }
}

// A seek without an item belongs to the first stream that claims it: a second track's
// stream joining later leaves it alone.
TEST(SeekState, AnItemlessSeekBecomesTheFirstClaimersOwn) {
    SeekState seeks;
    seeks.record(1500, "", 0, 0);
    ASSERT_EQ(seeks.claimForOpen("a", "a", nullptr), Claim::Apply);
    EXPECT_EQ(seeks.claimForOpen("b", "a", nullptr), Claim::Skipped);
    EXPECT_TRUE(seeks.pending(nullptr));
}

// A new open generation carries the pending seek along, a completion releases only its own
// seek, and a newer seek replaces an older one's record.
TEST(SeekState, GenerationsCarryAndCompletionsReleaseOnlyTheirOwnSeek) {
    SeekState seeks;
    const uint32_t g0 = seeks.generation();
    EXPECT_EQ(seeks.bumpGeneration(), g0 + 1);
    EXPECT_FALSE(seeks.pending(nullptr));

    const uint64_t first = seeks.record(1000, "a", 7, 3);
    EXPECT_EQ(seeks.seq(), first);
    seeks.bumpGeneration();
    unsigned int ms = 0;
    ASSERT_TRUE(seeks.pending(&ms)) << "carried into the new generation";
    EXPECT_EQ(ms, 1000u);
    SeekState::Pending got;
    ASSERT_TRUE(seeks.current(first, &got));
    EXPECT_EQ(got.mark, 7u);
    EXPECT_EQ(got.streamId, 3u);

    const uint64_t second = seeks.record(2000, "a", 0, 0);
    EXPECT_GT(second, first);
    EXPECT_FALSE(seeks.current(first, nullptr)) << "replaced by the newer seek";
    seeks.dropIfSeq(first);
    ASSERT_TRUE(seeks.pending(&ms)) << "an old completion leaves the newer seek";
    EXPECT_EQ(ms, 2000u);
    seeks.dropIfSeq(second);
    EXPECT_FALSE(seeks.pending(nullptr));
    EXPECT_EQ(seeks.seq(), 0u);
    EXPECT_FALSE(seeks.current(second, nullptr));
    EXPECT_FALSE(seeks.current(0, nullptr)) << "sequence 0 is no seek";
}

}  // namespace
