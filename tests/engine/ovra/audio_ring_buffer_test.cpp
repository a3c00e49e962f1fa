#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/ovra/audio_ring_buffer.h"

namespace {

TEST(OvraRingTest, CapacityIsTheNextPowerOfTwo) {
    EXPECT_EQ(ovra::AudioRingBuffer(0, 2).capacity(), 1u);
    EXPECT_EQ(ovra::AudioRingBuffer(5, 2).capacity(), 8u);
    EXPECT_EQ(ovra::AudioRingBuffer(8, 2).capacity(), 8u);
}

TEST(OvraRingTest, ContiguousSpacesAndTotals) {
    ovra::AudioRingBuffer ring(8, 2);
    EXPECT_EQ(ring.read_pointer()[0], 0.0f);  // zeroed storage
    EXPECT_EQ(ring.contiguous_write_space(), 8u);
    float* w = ring.write_pointer();
    for (int i = 0; i < 12; ++i) w[i] = static_cast<float>(i);
    EXPECT_EQ(ring.advance_write(6), 6u);
    EXPECT_EQ(ring.frames_available(), 6u);
    EXPECT_EQ(ring.contiguous_read_space(), 6u);
    EXPECT_EQ(ring.read_pointer()[11], 11.0f);
    ring.advance_read(5);
    EXPECT_EQ(ring.contiguous_write_space(), 2u);  // to the end of the storage
    ring.advance_write(2);
    ring.advance_write(3);  // wrapped: frames 0..2 of the storage
    EXPECT_EQ(ring.frames_available(), 6u);
    EXPECT_EQ(ring.contiguous_read_space(), 3u);  // up to the end of the storage
    EXPECT_EQ(ring.write_pointer(), ring.read_pointer() - 5 * 2 + 3 * 2);
    EXPECT_EQ(ring.total_frames_written(), 11u);
    EXPECT_EQ(ring.total_frames_read(), 5u);
}

TEST(OvraRingTest, StressProducerConsumer) {
    ovra::AudioRingBuffer ring(64, 2);
    constexpr uint64_t kFrames = 100000;
    std::thread producer([&] {
        uint64_t next = 0;
        while (next < kFrames) {
            size_t space = ring.capacity() - ring.frames_available();
            size_t n = std::min<size_t>(
                {space, ring.contiguous_write_space(), 7, static_cast<size_t>(kFrames - next)});
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            float* w = ring.write_pointer();
            for (size_t i = 0; i < n; ++i) w[i * 2] = w[i * 2 + 1] = static_cast<float>(next + i);
            next += ring.advance_write(n);
        }
    });
    uint64_t expect = 0;
    bool ok = true;
    while (expect < kFrames) {
        size_t n = ring.contiguous_read_space();
        const float* r = ring.read_pointer();
        for (size_t i = 0; i < n; ++i)
            if (r[i * 2] != static_cast<float>(expect + i)) ok = false;
        ring.advance_read(n);
        expect += n;
    }
    producer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ring.total_frames_read(), kFrames);
}

}  // namespace

TEST(OvraRingTest, SilenceIsWrittenInRunsAndMayOverrunTheReader) {
    ovra::AudioRingBuffer ring(8, 2);
    float* w = ring.write_pointer();
    for (int i = 0; i < 16; ++i) w[i] = 5.0f;
    ring.advance_write(6);
    ring.advance_read(6);
    ring.write_silence(5);  // runs of 2 and 3 across the end of the storage
    EXPECT_EQ(ring.frames_available(), 5u);
    EXPECT_EQ(ring.contiguous_read_space(), 2u);
    const float* r = ring.read_pointer();
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[3], 0.0f);

    ovra::AudioRingBuffer empty(8, 1);
    empty.write_silence(10);
    EXPECT_EQ(empty.frames_available(), 10u) << "more than the capacity: the reader detects it";
    empty.write_silence(0);
    EXPECT_EQ(empty.total_frames_written(), 10u);
}

TEST(OvraRingTest, CommittedFramesAreWrittenAgainInRunsAcrossTheEnd) {
    struct Case {
        uint64_t position;
        size_t frames;
        bool given;
        std::vector<size_t> runs;  // each run's frames, in storage order
    };
    // 16 frames of storage; frames 8..23 written, 8..9 read; at least 2 ahead of the reader.
    const Case cases[] = {
        {12, 3, true, {3}},    {14, 2, true, {2}},  // up to the end of the storage
        {13, 6, true, {3, 3}},  // across it: frames 13..15, then 16..18 at the start
        {16, 8, true, {8}},     // from its start, to the write position
        {11, 3, false, {}},     // too close to the reader
        {20, 5, false, {}},     // past the write position
        {14, 0, false, {}},
    };
    for (const Case& c : cases) {
        ovra::AudioRingBuffer ring(16, 2);
        ring.write_silence(8);
        ring.advance_read(8);
        ring.write_silence(16);
        ring.advance_read(2);
        size_t run = 0;
        float* w = ring.rewrite_pointer(c.position, c.frames, 2, run);
        ASSERT_EQ(w != nullptr, c.given) << c.position;
        if (!w) continue;
        std::vector<size_t> runs;
        for (size_t done = 0; done < c.frames; done += run) {
            w = ring.rewrite_pointer(c.position + done, c.frames - done, 2, run);
            ASSERT_NE(w, nullptr);
            for (size_t i = 0; i < run * 2; ++i) w[i] = static_cast<float>(c.position + done);
            runs.push_back(run);
        }
        EXPECT_EQ(runs, c.runs) << c.position;
        // What the reader meets: the frames written again in their places, nothing else moved.
        for (uint64_t f = 10; f < 24; ++f) {
            const float v = ring.read_pointer()[0];
            const bool rewritten = f >= c.position && f < c.position + c.frames;
            EXPECT_EQ(v != 0.0f, rewritten) << c.position << " frame " << f;
            ring.advance_read(1);
        }
    }
}
