#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/audio/core/sparse_timeline.h"

namespace {

using player::FrameCursor;
using Timeline = player::SparseTimeline<uint64_t, 64>;

TEST(TimelineTest, ContinuingRunsExtendOneRecordAndATagChangeSplits) {
    Timeline t;
    EXPECT_EQ(t.noteMapped({1, 0}, 1000, 0, 1), 0);
    EXPECT_EQ(t.noteMapped({1, 0}, 1000, 100, 1), 2);
    EXPECT_EQ(t.noteMapped({1, 100}, 1100, 50, 1), 1);
    EXPECT_EQ(t.head(), 1u);
    // Contiguous on both sides but a new generation: a record of its own.
    EXPECT_EQ(t.noteMapped({1, 150}, 1150, 50, 2), 2);
    // A jump in the media position splits too.
    EXPECT_EQ(t.noteMapped({1, 200}, 5000, 50, 2), 2);
    EXPECT_EQ(t.head(), 3u);

    Timeline::MappedSpan spans[8];
    auto r = t.collectMappedSpans({1, 120}, 120, spans, 8);
    EXPECT_EQ(r.status, Timeline::kMapped);
    ASSERT_EQ(r.count, 3u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(spans[0].offset, 0u);
    EXPECT_EQ(spans[0].frames, 30u);
    EXPECT_EQ(spans[0].value, 1120u);
    EXPECT_EQ(spans[0].tag, 1u);
    EXPECT_EQ(spans[1].offset, 30u);
    EXPECT_EQ(spans[1].value, 1150u);
    EXPECT_EQ(spans[1].tag, 2u);
    EXPECT_EQ(spans[2].offset, 80u);
    EXPECT_EQ(spans[2].frames, 40u);
    EXPECT_EQ(spans[2].value, 5000u);

    // Too few slots for the spans: mapped, but not complete.
    r = t.collectMappedSpans({1, 120}, 120, spans, 2);
    EXPECT_EQ(r.count, 2u);
    EXPECT_FALSE(r.complete);

    auto p = t.positionAt({1, 175});
    EXPECT_EQ(p.status, Timeline::kMapped);
    EXPECT_EQ(p.value, 1175u);
    EXPECT_EQ(p.tag, 2u);
    p = t.positionAt({1, 900});  // past the newest run: its end
    EXPECT_EQ(p.value, 5050u);
}

TEST(TimelineTest, LookupStatuses) {
    Timeline t;
    Timeline::MappedSpan spans[4];
    EXPECT_EQ(t.collectMappedSpans({1, 0}, 10, spans, 4).status, Timeline::kNothingMapped);
    EXPECT_EQ(t.positionAt({1, 0}).status, Timeline::kNothingMapped);
    auto empty = t.collectMappedSpans({1, 0}, 0, spans, 4);
    EXPECT_EQ(empty.status, Timeline::kMapped);
    EXPECT_TRUE(empty.complete);

    t.noteMapped({1, 100}, 0, 100, 1);
    EXPECT_EQ(t.collectMappedSpans({2, 100}, 10, spans, 4).status, Timeline::kNoEpoch);
    EXPECT_EQ(t.positionAt({2, 100}).status, Timeline::kNoEpoch);
    EXPECT_EQ(t.collectMappedSpans({1, 300}, 10, spans, 4).status, Timeline::kNothingMapped);
    EXPECT_EQ(t.positionAt({1, 50}).status, Timeline::kNothingMapped);
    EXPECT_EQ(t.collectMappedSpans({1, ~uint64_t{0} - 5}, 10, spans, 4).status,
              Timeline::kNothingMapped);

    // Larger than the mapped part: mapped, not complete.
    auto r = t.collectMappedSpans({1, 150}, 100, spans, 4);
    EXPECT_EQ(r.status, Timeline::kMapped);
    EXPECT_EQ(r.count, 1u);
    EXPECT_FALSE(r.complete);
    // Starting before the first record with nothing evicted: partial coverage is still mapped.
    r = t.collectMappedSpans({1, 50}, 100, spans, 4);
    EXPECT_EQ(r.status, Timeline::kMapped);
    EXPECT_FALSE(r.complete);
}

TEST(TimelineTest, SixtyFiveRecordsEvictTheOldest) {
    Timeline t;
    for (uint64_t i = 0; i < 65; ++i) t.noteMapped({1, i * 10}, i * 1000, 10, i + 1);
    Timeline::MappedSpan spans[4];
    auto r = t.collectMappedSpans({1, 0}, 10, spans, 4);
    EXPECT_EQ(r.status, Timeline::kEvicted);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(t.misses(), 1u);
    r = t.collectMappedSpans({1, 10}, 10, spans, 4);
    EXPECT_EQ(r.status, Timeline::kMapped);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(spans[0].value, 1000u);
    EXPECT_EQ(t.positionAt({1, 5}).status, Timeline::kEvicted);
    EXPECT_EQ(t.misses(), 2u);
}

TEST(TimelineTest, FrameCursorValuesContinueWithinTheirEpoch) {
    player::SparseTimeline<FrameCursor, 64> t;
    EXPECT_EQ(t.noteMapped({5, 0}, FrameCursor{9, 100}, 10, 9), 2);
    EXPECT_EQ(t.noteMapped({5, 10}, FrameCursor{9, 110}, 10, 9), 1);
    EXPECT_EQ(t.noteMapped({5, 20}, FrameCursor{8, 120}, 10, 9), 2);
    auto p = t.positionAt({5, 15});
    EXPECT_EQ(p.value, (FrameCursor{9, 115}));
}

// One writer publishes and extends records while readers look up: every answer a
// reader gets is consistent with what the writer wrote (value = output frame + offset
// of its generation), so a torn record would show.
TEST(TimelineTest, StressReadersNeverSeeTornRecords) {
    Timeline t;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> written{0};
    constexpr uint64_t kOffsetPerTag = 1000000;

    std::thread writer([&] {
        uint64_t out = 0;
        for (uint64_t i = 0; i < 50000; ++i) {
            uint64_t tag = i / 7 + 1;  // seven runs extend one record, then a split
            uint64_t frames = 1 + i % 13;
            t.noteMapped({1, out}, out + tag * kOffsetPerTag, frames, tag);
            out += frames;
            written.store(out, std::memory_order_release);
        }
        done.store(true);
    });

    auto reader = [&] {
        Timeline::MappedSpan spans[64];
        bool ok = true;
        while (!done.load()) {
            uint64_t w = written.load(std::memory_order_acquire);
            if (w < 100) continue;
            auto r = t.collectMappedSpans({1, w - 100}, 100, spans, 64);
            for (uint64_t k = 0; k < r.count; ++k) {
                uint64_t outFrame = w - 100 + spans[k].offset;
                if (spans[k].value != outFrame + spans[k].tag * kOffsetPerTag) ok = false;
            }
            auto p = t.positionAt({1, w - 1});
            if (p.status == Timeline::kMapped && p.value > w - 1 + p.tag * kOffsetPerTag + 13)
                ok = false;
        }
        EXPECT_TRUE(ok);
    };
    std::thread r1(reader), r2(reader);
    writer.join();
    r1.join();
    r2.join();
}

}  // namespace
