#include <gtest/gtest.h>

#include "engine/playback/controller/reconcile_rules.h"

namespace {

namespace rules = player::reconcile_rules;
constexpr size_t kNoPosition = rules::kNone;

TEST(ReconcileRules, AdvanceUnderEachRepeatMode) {
    struct Case {
        size_t index, count;
        uint8_t mode;
        bool infinite, forward, manual;
        size_t expected;
    };
    const Case cases[] = {
        {0, 3, 0, false, true, false, 1},
        {2, 3, 0, false, true, false, kNoPosition},  // the end of the queue
        {0, 3, 0, false, false, false, kNoPosition},
        {2, 3, 0, false, false, false, 1},
        {1, 3, 1, false, true, false, 1},  // repeat one stays on the track
        {1, 3, 1, false, true, true, 2},   // unless the user skips
        {2, 3, 1, false, true, true, kNoPosition},
        {2, 3, 2, false, true, false, 0},  // repeat all wraps a finite queue
        {0, 3, 2, false, false, false, 2},
        {0, 1, 2, false, true, false, 0},
        {2, 3, 2, true, true, false, kNoPosition},  // but not an endless one
        {0, 3, 2, true, false, false, kNoPosition},
        {5, 9, 2, true, true, false, 6},
        {0, 0, 0, false, true, false, kNoPosition},  // an empty queue goes nowhere
        {0, 0, 2, false, true, false, kNoPosition},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules::advanceIndex(c.index, c.count, c.mode, c.infinite, c.forward, c.manual),
                  c.expected)
            << c.index << " of " << c.count << " mode " << int(c.mode)
            << (c.infinite ? " endless" : "") << (c.forward ? " forward" : " back")
            << (c.manual ? " skip" : "");
}

TEST(ReconcileRules, ExpectedNextOfTheMixer) {
    struct Case {
        size_t index, count;
        uint8_t mode;
        bool infinite;
        size_t expected;
    };
    const Case cases[] = {
        {0, 3, 0, false, 1},
        {2, 3, 0, false, kNoPosition},
        {1, 3, 1, false, kNoPosition},
        {2, 3, 2, false, 0},
        {0, 1, 2, false, 0},
        {2, 3, 2, true, kNoPosition},
        {kNoPosition, 3, 0, false, kNoPosition},
        {0, 0, 0, false, kNoPosition},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules::expectedNextIndex(c.index, c.count, c.mode, c.infinite), c.expected)
            << c.index << " of " << c.count << " mode " << int(c.mode);
}

TEST(ReconcileRules, NaturalEnd) {
    struct Case {
        rules::EndFacts facts;
        bool may;
        rules::EndCheck check;
        bool ended;
    };
    const rules::EndFacts atLast{true, true, false, 3, 2};
    const rules::EndCheck started{false, false, false, true, kNoPosition};
    const Case cases[] = {
        {atLast, true, started, true},
        {atLast,
         true,
         {false, false, true, false, kNoPosition},
         true},  // at its end, never started
        {atLast, true, {false, false, false, false, kNoPosition}, false},  // nothing ever played
        {atLast, true, {true, false, false, true, kNoPosition}, false},    // an open on its way
        {atLast, true, {false, true, false, true, kNoPosition}, false},    // waiting for data
        {atLast, true, {false, true, true, true, kNoPosition}, true},      // ... but at its end
        {atLast, true, {false, false, false, true, 0}, false},  // repeat wraps to the start
        {{true, true, false, 3, 1}, false, started, false},     // not the last item
        {{false, true, false, 3, 2}, false, started, false},    // the mixer still plays
        {{true, false, false, 3, 2}, false, started, false},    // stopped
        {{true, true, true, 3, 2}, false, started, false},      // the pipeline is rebuilt
        {{true, true, false, 0, 0}, false, started, false},     // an empty queue
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rules::mayHaveEnded(cases[i].facts), cases[i].may) << "case " << i;
        EXPECT_EQ(rules::hasEnded(cases[i].facts, cases[i].check), cases[i].ended) << "case " << i;
    }
}

TEST(ReconcileRules, MixerAdvance) {
    struct Case {
        bool suppressed;
        size_t front, mixer, expected;
        bool advanced;
    };
    const Case cases[] = {
        {false, 3, 2, 3, true},             // a gapless or crossfaded handover
        {false, 5, 2, 3, true},             // any later item
        {false, 0, 4, 0, true},             // wrapped to the start under repeat all
        {false, 2, 2, 3, false},            // still the same track
        {false, 1, 2, 3, false},            // an earlier item that is not the wrapped next
        {false, 0, 0, 0, false},            // a one-item queue under repeat all
        {false, kNoPosition, 2, 3, false},  // nothing of the queue in front
        {true, 3, 2, 3, false},             // a skip reconciles without advance detection
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules::mixerAdvanced(c.suppressed, c.front, c.mixer, c.expected), c.advanced)
            << "front " << c.front << " mixer " << c.mixer << " expected " << c.expected
            << (c.suppressed ? " suppressed" : "");
}

TEST(ReconcileRules, WantedStreams) {
    struct Case {
        bool playing;
        size_t mixer, count, expected;
        bool nextFailed;
        size_t current, next;
    };
    const Case cases[] = {
        {true, 1, 3, 2, false, 1, 2},
        {true, 2, 3, kNoPosition, false, 2, kNoPosition},  // the last track
        {true, 1, 3, 2, true, 1, kNoPosition},             // the next failed to open before
        {true, 0, 1, 0, false, 0, kNoPosition},            // repeat all over one track
        {true, 3, 3, kNoPosition, false, kNoPosition, kNoPosition},  // past the queue
        {false, 1, 3, 2, false, kNoPosition, kNoPosition},           // stopped
    };
    for (const auto& c : cases) {
        const auto w =
            rules::wantedPositions(c.playing, c.mixer, c.count, c.expected, c.nextFailed);
        EXPECT_EQ(w.current, c.current) << "mixer " << c.mixer << " of " << c.count;
        EXPECT_EQ(w.next, c.next) << "mixer " << c.mixer << " of " << c.count;
    }
}

TEST(ReconcileRules, RepairAndPromotion) {
    using R = rules::Repair;
    EXPECT_EQ(rules::chooseRepair(true, true, false), R::None);
    EXPECT_EQ(rules::chooseRepair(true, false, false), R::ReplaceNext);
    EXPECT_EQ(rules::chooseRepair(false, true, false), R::Rebuild);
    EXPECT_EQ(rules::chooseRepair(false, false, false), R::Rebuild);
    EXPECT_EQ(rules::chooseRepair(true, true, true), R::Rebuild);  // a requested rebuild
    EXPECT_EQ(rules::chooseRepair(true, false, true), R::Rebuild);

    struct Case {
        bool deferred;
        rules::Opening opening;
        bool allowed;
    };
    const Case cases[] = {
        {false, {}, true},
        {true, {}, false},                    // a deferred next stream waits
        {false, {true, true, false}, false},  // the wanted track is being opened
        {false, {true, true, true}, true},    // ... an open since aborted
        {false, {true, false, false}, true},  // an open of another track
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rules::promotionAllowed(cases[i].deferred, cases[i].opening), cases[i].allowed)
            << "case " << i;

    EXPECT_TRUE(rules::promoteNow(true, true, true, true));
    EXPECT_FALSE(rules::promoteNow(false, true, true, true));  // nothing wanted
    EXPECT_FALSE(rules::promoteNow(true, false, true, true));  // the second is another track
    EXPECT_FALSE(rules::promoteNow(true, true, false, true));  // nothing in front to replace
    EXPECT_FALSE(rules::promoteNow(true, true, true, false));
}

TEST(ReconcileRules, RebuildStart) {
    using S = rules::Start;
    struct Case {
        rules::StartFacts facts;
        S start;
    };
    const Case cases[] = {
        {{false, false, false, kNoPosition, 0, false}, S::Nothing},
        {{true, true, true, 1, 3, true}, S::Reuse},
        {{true, false, true, 1, 3, true}, S::Open},
        {{true, false, false, 1, 3, true}, S::SkipUnloaded},    // a window miss
        {{true, false, false, 1, 3, false}, S::WaitForWindow},  // the next not loaded either
        {{true, false, false, 2, 3, true}, S::WaitForWindow},   // the last item: nothing after
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rules::chooseStart(cases[i].facts), cases[i].start) << "case " << i;

    EXPECT_TRUE(rules::waitForOpen({true, true, false}, false));
    EXPECT_FALSE(rules::waitForOpen({true, true, true}, false));    // aborted: open again
    EXPECT_FALSE(rules::waitForOpen({true, false, false}, false));  // another track's
    EXPECT_FALSE(rules::waitForOpen({}, false));
    EXPECT_TRUE(rules::waitForOpen({}, true));  // its stream could not be made
}

}  // namespace
