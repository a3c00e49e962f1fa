/*
 * Checks a delay FIFO for interleaved stereo floats by pushing numbered samples in at one end and
 * draining them by frame time into a recording sink at the other. A delay change leaves a flush
 * pending, which the next drain carries out, so tests that need their pushed data to survive drain
 * once first. After that, the sink's totals show how much each frame released, and the sample
 * values show which part of the stream it was. The last test runs push and drain on two threads at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "visualizer/engine/audio_delay_fifo.h"

using visualizer::AudioDelayFifo;

namespace {

// Records the blocks the drain hands on.
class BlockSink : public visualizer::AudioSampleSink {
public:
    // Keeps both views of a delivery: the size of each block, to check how a drain is split, and
    // the joined samples, to check order. The count is in floats, not stereo frames.
    void pushSamples(const float* interleaved, std::size_t count) override {
        blocks.push_back(count);
        samples.insert(samples.end(), interleaved, interleaved + count);
    }
    std::size_t total() const { return samples.size(); }
    std::vector<std::size_t> blocks;
    std::vector<float> samples;
};

// Each value equals its position plus the start, so a drained sample tells which pushed float it
// was.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

}  // namespace

TEST(AudioDelayFifo, DelayTargetsCapacitiesAndRates) {
    struct Case {
        float ms;
        int rate;
        uint64_t target, capacity, drain;
        bool active;
    };
    // The target is milliseconds times rate times two channels: 0.15 s * 44100 * 2 = 13230. The
    // capacities agree with four times the target, held between 88200 and 1048576: 4 * 44100 gives
    // 176400, while 4 * 13230 = 52920 is raised to 88200. The 20 s row would need 1920000 floats,
    // so its target is held at 1048576 too. Zero and negative delays give target 0 and an inactive
    // FIFO.
    const Case cases[] = {
        {150.0f, 44100, 13230, 88200, 88200, true},
        {500.0f, 44100, 44100, 176400, 88200, true},
        {10000.0f, 48000, 960000, 1048576, 96000, true},
        {20000.0f, 48000, 1048576, 1048576, 96000, true},
        {0.0f, 48000, 0, 88200, 96000, false},
        {-5.0f, 44100, 0, 88200, 88200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << "ms@" << c.rate);
        AudioDelayFifo fifo;
        // A fresh FIFO reports a change even for a delay of zero or less.
        EXPECT_TRUE(fifo.setDelay(c.ms, c.rate));
        EXPECT_EQ(fifo.target(), c.target);
        EXPECT_EQ(fifo.capacity(), c.capacity);
        EXPECT_EQ(fifo.drainRate(), c.drain);
        EXPECT_EQ(fifo.active(), c.active);
    }
}

TEST(AudioDelayFifo, RepeatedDelayBumpsOnceAndBadRatesAreRefusedWithAReason) {
    presettest::ProcessLogCapture log;
    AudioDelayFifo fifo;
    EXPECT_TRUE(fifo.setDelay(150.0f, 44100));
    // Read after the first accepted delay, so the later comparisons see only what the repeated and
    // refused calls do.
    const uint64_t generation = fifo.generation();
    EXPECT_FALSE(fifo.setDelay(150.0f, 44100));
    EXPECT_EQ(fifo.generation(), generation);
    // False means both "unchanged" and "refused". A refused rate must leave the earlier target and
    // generation in force.
    EXPECT_FALSE(fifo.setDelay(150.0f, 0));
    EXPECT_FALSE(fifo.setDelay(150.0f, -44100));
    EXPECT_EQ(fifo.generation(), generation);
    EXPECT_EQ(fifo.target(), 13230u);
    EXPECT_EQ(log.count("[MilkDrop] Audio delay: 150ms @ 44100Hz (target 13230 floats, capacity "
                        "88200, drain 88200/s)"),
              1);
    EXPECT_EQ(log.count("refused: sample rate 0 is not positive"), 1);
    EXPECT_EQ(log.count("refused: sample rate -44100 is not positive"), 1);
}

// Each row starts from a fresh passthrough FIFO (after one drain has taken the first flush).
TEST(AudioDelayFifo, PushDrainEdges) {
    struct Case {
        const char* name;
        std::size_t push;        // floats pushed before draining
        // Lets a row put its data across the end of the ring without first pushing a whole ring of
        // floats.
        uint64_t startIndex;     // running index the FIFO starts at
        uint64_t drainRate;      // 0: the default 88,200
        std::vector<float> dts;  // frame times drained
        uint64_t stored;         // fill after the push
        uint64_t dropped;
        std::vector<std::size_t> perFrame;  // floats handed on per frame
        std::vector<std::size_t> blocks;    // block sizes of the last frame (empty: skip)
    };
    // Seven floats store six because only whole stereo pairs are kept. At 1/64 s the budget is
    // 88200 / 64 = 1378.125 floats; the fraction is carried, and after 16 frames it adds up to 2,
    // so the last frame hands on 1380. The wrap row drains 1024000 * 5 / 1024 = 5000 floats, of
    // which 1000 lie before the ring's end and 4000 after it, yet the blocks are cut at 2048 and
    // not at the wrap.
    const std::vector<Case> cases = {
        {"seven floats store six", 7, 0, 0, {}, 6, 0, {}, {}},
        {"one float stores nothing", 1, 0, 0, {}, 0, 0, {}, {}},
        {"100000 into 88200", 100000, 0, 0, {}, 88200, 11800, {}, {}},
        {"1/64 s carry",
         88200,
         0,
         0,
         std::vector<float>(16, 1.0f / 64.0f),
         88200,
         0,
         {1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378, 1378,
          1380},
         {}},
        {"96000 per second at 1/60 s",
         20000,
         0,
         96000,
         {1.0f / 60, 1.0f / 60, 1.0f / 60},
         20000,
         0,
         {1600, 1600, 1600},
         {}},
        {"wrap split",
         5000,
         AudioDelayFifo::kRingFloats - 1000,
         1024000,
         {5.0f / 1024.0f},
         5000,
         0,
         {5000},
         {2048, 2048, 904}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioDelayFifo fifo;
        BlockSink sink;
        // The drain rate counts floats, so the sample rate is half of it. A delay of zero makes
        // the FIFO pass data on without waiting for a fill.
        fifo.setDelay(0.0f, c.drainRate == 0 ? 44100 : static_cast<int32_t>(c.drainRate / 2));
        fifo.drain(0.0f, &sink);  // takes the flush of the delay change
        fifo.placeIndicesForTest(c.startIndex);
        const std::vector<float> data = ramp(c.push);
        fifo.push(data.data(), data.size());
        EXPECT_EQ(fifo.fill(), c.stored);
        const AudioDelayFifo::Counters counters = fifo.takeCounters();
        // Only stored floats count as pushed. The odd seventh float counts neither as pushed nor
        // as dropped.
        EXPECT_EQ(counters.pushed, c.stored);
        EXPECT_EQ(counters.dropped, c.dropped);
        std::vector<std::size_t> perFrame;
        for (float dt : c.dts) {
            const std::size_t before = sink.total();
            // Cleared for each frame, so the block check after the loop sees the last frame alone,
            // while the samples keep growing for the order check.
            sink.blocks.clear();
            fifo.drain(dt, &sink);
            perFrame.push_back(sink.total() - before);
        }
        EXPECT_EQ(perFrame, c.perFrame);
        if (!c.blocks.empty()) {
            EXPECT_EQ(sink.blocks, c.blocks);
        }
        // Whatever was handed on is the pushed data in order, across the ring's end too.
        for (std::size_t i = 0; i < sink.samples.size(); ++i) {
            ASSERT_EQ(sink.samples[i], static_cast<float>(i)) << i;
        }
    }
}

TEST(AudioDelayFifo, HoldsBackUntilTheTargetThenDrainsAtTheRate) {
    AudioDelayFifo fifo;
    BlockSink sink;
    fifo.setDelay(150.0f, 44100);
    // One frame at 60 Hz: 88200 / 60 = 1470 floats, and nine of them make exactly the 13230
    // target.
    const std::vector<float> frame = ramp(1470);
    int frames = 0;
    while (sink.total() == 0) {
        fifo.push(frame.data(), frame.size());
        fifo.drain(1.0f / 60.0f, &sink);
        // Ends the loop with a failure if the FIFO never primes.
        ASSERT_LT(++frames, 100);
    }
    // The first drain takes the delay change's flush (discarding that frame's push); nine
    // more frames fill 13,230 floats, and the last of them primes and drains its budget.
    EXPECT_EQ(frames, 10);
    EXPECT_TRUE(fifo.primed());
    // Once primed, the FIFO keeps draining although the fill falls to 11760 between frames, below
    // the target.
    for (int i = 0; i < 5; ++i) {
        const std::size_t before = sink.total();
        fifo.push(frame.data(), frame.size());
        fifo.drain(1.0f / 60.0f, &sink);
        EXPECT_EQ(sink.total() - before, 1470u);
    }
    // A flush discards everything and waits for the target again.
    fifo.flush();
    const std::size_t before = sink.total();
    fifo.drain(1.0f / 60.0f, &sink);
    EXPECT_EQ(fifo.fill(), 0u);
    EXPECT_FALSE(fifo.primed());
    // 1470 floats are far below the target, so this drain must hand on nothing.
    fifo.push(frame.data(), frame.size());
    fifo.drain(1.0f / 60.0f, &sink);
    EXPECT_EQ(sink.total(), before);
}

TEST(AudioDelayFifo, ResyncSkipsStaleAudioDownToTheTargetOnce) {
    presettest::ProcessLogCapture log;
    AudioDelayFifo fifo;
    BlockSink sink;
    fifo.setDelay(150.0f, 44100);
    fifo.drain(0.0f, &sink);
    const std::vector<float> data = ramp(50000);
    fifo.push(data.data(), data.size());
    // The skip is carried out by the next drain. A drain of zero seconds does that without handing
    // on samples, so the fill shows the skip alone.
    fifo.resync();
    fifo.drain(0.0f, &sink);
    EXPECT_EQ(fifo.fill(), 13230u);
    EXPECT_TRUE(fifo.primed());
    // The fill already equals the target, so a second request skips nothing and logs nothing.
    fifo.resync();
    fifo.drain(0.0f, &sink);
    EXPECT_EQ(fifo.fill(), 13230u);
    // The oldest skipped, the newest kept.
    fifo.drain(1.0f / 60.0f, &sink);
    ASSERT_EQ(sink.total(), 1470u);
    // 50000 - 13230 = 36770 floats were skipped, so the first one heard has that index.
    EXPECT_EQ(sink.samples[0], 36770.0f);
    EXPECT_EQ(log.count("resync: skipped 36770 stale floats, fill now 13230 (target 13230)"), 1);
    EXPECT_EQ(log.count("resync:"), 1);
}

// The tap thread pushes a counting stream while the render thread drains it: every float
// arrives once, in order, and nothing is lost while the FIFO has room.
TEST(AudioDelayFifo, ProducerAndConsumerKeepTheStreamContinuous) {
    AudioDelayFifo fifo;
    fifo.setDelay(0.0f, 1000000);  // drains up to 2,000,000 floats a second
    BlockSink sink;
    // Takes the pending flush before the producer starts; otherwise it would discard floats
    // already pushed.
    fifo.drain(0.0f, &sink);
    constexpr std::size_t kTotal = 400000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> block(256);
        std::size_t next = 0;
        while (next < kTotal) {
            const uint64_t before = fifo.writeIndex();
            const std::size_t n = std::min<std::size_t>(block.size(), kTotal - next);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((next + i) % 65536);
            fifo.push(block.data(), n);
            // A push into a full FIFO stores only what fits. Advancing by the write index offers
            // the remainder again, so the stream has no gap.
            next += static_cast<std::size_t>(fifo.writeIndex() - before);
            if (fifo.writeIndex() == before) std::this_thread::yield();
        }
        done.store(true);
    });
    // The flag is read before the fill: once it is true no push can follow, so an empty FIFO then
    // means that everything was drained.
    while (!done.load() || fifo.fill() > 0) {
        fifo.drain(0.01f, &sink);
        std::this_thread::yield();
    }
    producer.join();
    ASSERT_EQ(sink.total(), kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) {
        ASSERT_EQ(sink.samples[i], static_cast<float>(i % 65536)) << i;
    }
    const AudioDelayFifo::Counters counters = fifo.takeCounters();
    EXPECT_EQ(counters.drained, kTotal);
}
