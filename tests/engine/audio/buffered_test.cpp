#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/core/audio_processor.h"
#include "engine/audio/core/buffered_stream.h"
#include "tests/engine/audio/buffered_test_stream.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/poll.h"

namespace {

using player::BufferedStream;
using player::ConsumedSpan;
using vtest::GeneratedStream;

constexpr uint32_t kStreamRate = 44100;

BufferedStream::Config ringOf(uint64_t bytes) {
    BufferedStream::Config c;
    c.capacityBytes = bytes;
    return c;
}

float ramp(uint64_t frame) { return static_cast<float>(frame); }

// Reads everything the stream gives until it finishes; returns channel 0 of every frame.
std::vector<float> drain(GeneratedStream& s, size_t block = 512) {
    std::vector<float> out, buf(block * 2);
    for (int idle = 0; idle < 5000 && !s.isFinished();) {
        size_t n = s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), block);
        if (n == 0) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (size_t i = 0; i < n; ++i) out.push_back(buf[i * 2]);
    }
    return out;
}

TEST(BufferedStreamTest, PlaysEveryFrameInOrderWithPositions) {
    GeneratedStream s(ringOf(64 * 1024), 30000, ramp);
    std::atomic<int> decodeDone{0}, finished{0};
    s.setSyncCallback(
        player::Stream::SYNC_DECODE_DONE, [&](player::Stream*) { ++decodeDone; }, 0);
    s.setSyncCallback(
        player::Stream::SYNC_FINISHED, [&](player::Stream*) { ++finished; }, 0);
    ASSERT_TRUE(s.start());

    std::vector<float> buf(512 * 2);
    ConsumedSpan spans[8];
    uint64_t expected = 0;
    uint64_t tag = 0;
    for (int idle = 0; idle < 5000 && !s.isFinished();) {
        // A reader that outruns the fill thread reads the media's last frames before their
        // end is known, and finds the stream finished only on its next read; the mixer reads
        // from a filled buffer, so this one takes a whole block or what is left at the end.
        if (s.bufferedBytes() < 512 * 8 && !s.isEnded()) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 512, spans, 8);
        if (r.frames == 0) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(r.status, player::kPositionsValid);
        ASSERT_TRUE(r.complete);
        ASSERT_GE(r.spanCount, 1u);
        EXPECT_EQ(spans[0].offset, 0u);
        EXPECT_EQ(spans[0].mediaFrame, expected);
        if (tag == 0) tag = spans[0].tag;
        EXPECT_EQ(spans[0].tag, tag);
        for (size_t i = 0; i < r.frames; ++i)
            ASSERT_EQ(buf[i * 2], static_cast<float>(expected + i));
        expected += r.frames;
    }
    EXPECT_EQ(expected, 30000u);
    EXPECT_TRUE(s.isFinished());
    EXPECT_EQ(s.consumedBytes(), 30000u * 8);
    // A finished stream answers an empty, complete read.
    auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 512, spans, 8);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_TRUE(r.complete);
    // The fill thread may still be between marking the end and running its callbacks,
    // and a reader that met it inside the sync-point lock checks on its next reads.
    EXPECT_TRUE(vtest::eventually([&] {
        s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 512);
        return decodeDone.load() == 1 && finished.load() == 1;
    }));
}

// With a refill mark the fill thread sleeps until the reader has freed that much, then
// tops the ring up in one burst; reads below the mark do not wake it. Played to the end in
// small reads, no frame is lost and no wake-up is missed.
TEST(BufferedStreamTest, RefillMarkWakesTheFillThreadOncePerHalfRing) {
    BufferedStream::Config config = ringOf(256 * 1024);
    config.refillMarkBytes = 128 * 1024;
    const uint64_t total = 400000;  // frames of 8 bytes: about twelve rings
    GeneratedStream s(config, total, ramp);
    EXPECT_EQ(s.refillMark(), 128u * 1024);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(vtest::eventually([&] { return s.isFillWaiting(); }));
    ASSERT_LT(s.capacityBytes() - s.bufferedBytes(), s.refillWakeMinFreeSpace());

    std::vector<float> buf(4096 * 2);
    uint64_t expected = 0;
    auto readChecked = [&](size_t frames) {
        const size_t n = s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), frames);
        for (size_t i = 0; i < n; ++i) {
            if (buf[i * 2] != static_cast<float>(expected + i)) {
                ADD_FAILURE() << "frame " << expected + i << " read as " << buf[i * 2];
                break;
            }
        }
        expected += n;
        return n;
    };
    // 64 KiB freed: below the mark, so the sleeping fill thread is not woken.
    const int callsBefore = s.fillCalls.load();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(readChecked(4096), 4096u);
    EXPECT_TRUE(s.isFillWaiting());
    EXPECT_EQ(s.fillCalls.load(), callsBefore);
    // Reaching the mark (128 KiB read in all): the ring is refilled whole, in chunks, from
    // one wake-up. No read follows until then, so the ring ends full.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(readChecked(4096), 4096u);
    ASSERT_TRUE(vtest::eventually([&] {
        return s.isFillWaiting() &&
               s.capacityBytes() - s.bufferedBytes() < s.refillWakeMinFreeSpace();
    }));
    EXPECT_GE(s.fillCalls.load() - callsBefore, 128 * 1024 / 16384);

    // The rest in reads of various sizes, each frame in order.
    for (int idle = 0; idle < 5000 && !s.isFinished();) {
        const size_t want = 1 + (expected * 7919) % 3000;
        if (readChecked(want) == 0) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(expected, total);
}

// The waiting flag says that the fill thread sleeps with the ring full until the reader
// frees space. The read that wakes it takes the flag down with the wake-up: from then on
// the thread no longer waits, though it may not have run yet, and a caller that trusts
// the flag (a test's "the buffers are full", the mixer's priming) would otherwise take a
// ring the reader is draining for a full one for as long as the thread goes unscheduled.
TEST(BufferedStreamTest, TheReadThatWakesTheFillThreadTakesTheWaitingFlagDown) {
    BufferedStream::Config config = ringOf(256 * 1024);
    config.refillMarkBytes = 128 * 1024;
    GeneratedStream s(config, 40 * 32768, ramp);
    ASSERT_TRUE(s.start());
    std::vector<float> buf(4096 * 2);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(vtest::eventually([&] {
            return s.isFillWaiting() &&
                   s.capacityBytes() - s.bufferedBytes() < s.refillWakeMinFreeSpace();
        }));
        // Short of the mark: the thread sleeps on.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 4096), 4096u);
        EXPECT_TRUE(s.isFillWaiting());
        // This read frees the mark and wakes the thread. The flag may be up again only once
        // the thread has refilled the ring and waits anew.
        ASSERT_EQ(s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 4096), 4096u);
        const bool waiting = s.isFillWaiting();
        const uint64_t free = s.capacityBytes() - s.bufferedBytes();
        if (waiting) EXPECT_LT(free, s.refillWakeMinFreeSpace()) << "waiting, " << free << " free";
    }
    s.stop();
}

TEST(BufferedStreamTest, ReadPathNeitherAllocatesNorBlocks) {
    GeneratedStream s(ringOf(256 * 1024), 10 * kStreamRate, ramp);
    int hits = 0;
    s.setSyncCallback(
        player::Stream::SYNC_TIME, [&](player::Stream*) { ++hits; }, 50);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());
    std::vector<uint8_t> buf(512 * 8);
    ConsumedSpan spans[4];
    size_t total = 0;
    {
        vtest::AllocationScope scope;
        for (int i = 0; i < 16; ++i)
            total += s.readFramesPositioned(buf.data(), 512, spans, 4).frames;
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_EQ(total, 16u * 512);
    EXPECT_EQ(hits, 1);  // the time point at 50 ms (frame 2205) was crossed on the read path
    s.stop();
}

TEST(BufferedStreamTest, TheLastOfTwoSeeksWins) {
    GeneratedStream s(ringOf(64 * 1024), 20 * kStreamRate, ramp);
    std::mutex m;
    std::vector<uint64_t> completed;
    s.setOnSeekComplete([&](uint64_t seq, uint64_t) {
        std::lock_guard<std::mutex> lock(m);
        completed.push_back(seq);
    });
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());
    // Paused by a flush, the fill thread wakes for the requests but stays paused.
    s.flush(0);
    s.seekAsync(1000, 1);
    s.seekAsync(2000, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.seeks.load(), 0);
    s.resumeFillTask();
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() > 0; }));
    EXPECT_EQ(s.seeks.load(), 1);
    EXPECT_EQ(s.lastSeekMs.load(), 2000u);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0], 2u);
    }
    std::vector<float> buf(64 * 2);
    ConsumedSpan spans[2];
    auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 64, spans, 2);
    ASSERT_GT(r.frames, 0u);
    EXPECT_EQ(buf[0], 2.0f * kStreamRate);
    EXPECT_EQ(spans[0].mediaFrame, 2u * kStreamRate);
    EXPECT_EQ(s.consumedBytes(), s.msToBytes(2000) + r.frames * 8);
    s.stop();
}

TEST(BufferedStreamTest, StopWithFadeFallsSixtyDecibelsOverItsLength) {
    GeneratedStream s(ringOf(512 * 1024), 60 * kStreamRate, [](uint64_t) { return 1.0f; });
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());
    s.stopWithFade(300);
    EXPECT_TRUE(s.isStopping());

    std::vector<float> samples, buf(512 * 2);
    for (int i = 0; i < 200; ++i) {
        size_t n = s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 512);
        if (n == 0) break;
        samples.insert(samples.end(), buf.begin(), buf.begin() + n * 2);
    }
    // 300 ms of 44.1 kHz stereo: 26,460 interleaved samples from 1.0 down to 0.001.
    // The read after the block in which the gain reached 0.001 ends the stream.
    ASSERT_EQ(samples.size(), 26624u);
    EXPECT_FLOAT_EQ(samples[0], 1.0f);
    EXPECT_NEAR(samples[13230], std::sqrt(0.001f), 1e-3);
    EXPECT_NEAR(samples[26459], 0.001f, 2e-5);
    EXPECT_LT(samples[26623], 0.001f);
    // It drops the rest of its buffer.
    EXPECT_EQ(s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 512), 0u);
    EXPECT_TRUE(s.isFinished());
    s.stop();
}

TEST(BufferedStreamTest, StopWithFadeZeroDiscardsTheBuffer) {
    GeneratedStream s(ringOf(64 * 1024), 60 * kStreamRate, ramp);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());
    s.stopWithFade(0);
    ASSERT_TRUE(vtest::eventually([&] { return s.fillThreadExited(); }));
    uint64_t buffered = s.bufferedBytes();
    ASSERT_GT(buffered, 0u);
    std::vector<uint8_t> buf(512 * 8);
    EXPECT_EQ(s.readFrames(buf.data(), 512), 0u);
    EXPECT_TRUE(s.isFinished());
    EXPECT_EQ(s.consumedBytes(), buffered);
    s.stop();
}

// A producer with the decoder's interrupt: raised by interruptFillTask, cleared by the
// seek that follows it; while raised every fill returns nothing (an interrupted read).
// Its gate holds an interrupt until the fill thread has carried out a seek it can
// already see, the order a busy machine may give the two threads.
class InterruptibleStream : public GeneratedStream {
public:
    using GeneratedStream::GeneratedStream;
    ~InterruptibleStream() override { stop(); }

    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override {
        if (interrupted.load()) {
            setRetryLater(true);
            return 0;
        }
        return GeneratedStream::fillBuffer(buffer, maxBytes);
    }
    void interruptFillTask() override {
        const int before = seeks.load();
        if (hasPendingSeek() && !vtest::eventually([&] { return seeks.load() > before; }))
            gateTimedOut = true;
        interrupted = true;
    }
    void performSeek(uint32_t ms) override {
        interrupted = false;
        GeneratedStream::performSeek(ms);
    }

    std::atomic<bool> interrupted{false};
    std::atomic<bool> gateTimedOut{false};
};

// The fill thread never finds a seek request whose interrupt is still to come: that
// interrupt would outlive the seek that should clear it and starve the stream for good.
TEST(BufferedStreamTest, ASeekIsNeverOvertakenByItsOwnInterrupt) {
    InterruptibleStream s(ringOf(64 * 1024), 20 * kStreamRate, ramp);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());
    s.seekAsync(5000, 1);
    EXPECT_FALSE(s.gateTimedOut.load());
    ASSERT_TRUE(vtest::eventually([&] { return s.seeks.load() == 1 && s.bufferedBytes() > 0; }))
        << "interrupted=" << s.interrupted.load();
    EXPECT_FALSE(s.interrupted.load());
    std::vector<float> buf(64 * 2);
    ASSERT_GT(s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 64), 0u);
    EXPECT_EQ(buf[0], 5.0f * kStreamRate);
    s.stop();
}

// A track decoded to its end has no fill thread left; a seek back into it (the user
// seeking while the last seconds play) must still be carried out and completed.
TEST(BufferedStreamTest, ASeekAfterTheEndOfTheDataIsCarriedOut) {
    GeneratedStream s(ringOf(256 * 1024), 10000, ramp);
    std::atomic<uint64_t> completed{0};
    s.setOnSeekComplete([&](uint64_t seq, uint64_t) { completed = seq; });
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(vtest::eventually([&] { return s.isEnded() && s.fillThreadExited(); }));
    s.seekAsync(100, 9);
    ASSERT_TRUE(vtest::eventually([&] { return completed.load() == 9; }));
    EXPECT_EQ(s.lastSeekMs.load(), 100u);
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() > 0; }));
    std::vector<float> rest = drain(s);
    ASSERT_EQ(rest.size(), 10000u - 4410u);
    EXPECT_EQ(rest[0], 4410.0f);
    EXPECT_TRUE(s.isFinished());
    s.stop();
}

TEST(BufferedStreamTest, FlushAfterTheEndThenResumeRestartsTheProducer) {
    GeneratedStream s(ringOf(256 * 1024), 10000, ramp);
    std::atomic<int> timeHits{0};
    s.setSyncCallback(
        player::Stream::SYNC_TIME, [&](player::Stream*) { ++timeHits; }, 150);  // frame 6615
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(vtest::eventually([&] { return s.isEnded(); }));
    std::vector<float> first = drain(s);
    ASSERT_EQ(first.size(), 10000u);
    // The fill thread fires the point after it marked the end, perhaps after the drain.
    EXPECT_TRUE(vtest::eventually([&] { return timeHits.load() == 1; }));
    uint64_t generationBefore = s.mediaGeneration();

    s.flush(100);
    EXPECT_FALSE(s.isEnded());
    EXPECT_EQ(s.bufferedBytes(), 0u);
    EXPECT_EQ(s.consumedBytes(), s.msToBytes(100));
    EXPECT_GT(s.mediaGeneration(), generationBefore);
    s.reposition(100);
    s.resumeFillTask();

    std::vector<float> buf(256 * 2);
    ConsumedSpan spans[2];
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() > 0; }));
    auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 256, spans, 2);
    ASSERT_GT(r.frames, 0u);
    EXPECT_EQ(buf[0], 4410.0f);
    EXPECT_EQ(spans[0].mediaFrame, 4410u);
    EXPECT_EQ(spans[0].tag, s.mediaGeneration());
    std::vector<float> rest = drain(s);
    EXPECT_EQ(r.frames + rest.size(), 10000u - 4410u);
    // The time point after the flush position was armed again and fired again, once.
    EXPECT_TRUE(vtest::eventually([&] { return timeHits.load() == 2; }));
    s.stop();
    EXPECT_EQ(timeHits.load(), 2);
}

// Doubles the rate by repeating every frame; at the end it writes a tail of four
// frames of -1, like a filter giving back what it held.
class DoublingProcessor : public player::AudioProcessor {
public:
    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override {
        size_t frames = inBytes / 8;
        if (frames * 16 > outCapacity) {
            overflowed = true;
            return 0;
        }
        auto* src = reinterpret_cast<const float*>(in);
        auto* dst = reinterpret_cast<float*>(out);
        for (size_t f = 0; f < frames; ++f) {
            for (int k = 0; k < 2; ++k) {
                dst[(f * 2 + k) * 2] = src[f * 2];
                dst[(f * 2 + k) * 2 + 1] = src[f * 2 + 1];
            }
        }
        return frames * 16;
    }
    size_t flush(uint8_t* out, size_t outCapacity) override {
        if (flushed || outCapacity < 32) return 0;
        flushed = true;
        auto* dst = reinterpret_cast<float*>(out);
        for (int i = 0; i < 8; ++i) dst[i] = -1.0f;
        return 32;
    }
    player::AudioFormat getOutputFormat(const player::AudioFormat& in) const override {
        return {in.sampleRate * 2, in.channels, in.bitsPerSample};
    }
    void appendAudioStage(std::vector<player::AudioStage>& stages) const override {
        player::AudioStage st;
        st.type = player::kStageResampler;
        stages.push_back(st);
    }
    bool overflowed = false;
    bool flushed = false;
};

TEST(BufferedStreamTest, ChainBuffersAreSizedForAnUpsamplingProcessor) {
    // 128 KiB chunks of 44.1 kHz stereo float are 16,384 frames; doubled with 5 % and
    // 64 frames of slack that is 8 × (16384 × 2 × 1.05 + 64) = 275,763 bytes.
    GeneratedStream s(ringOf(1024 * 1024), 50000, ramp, kStreamRate, 2, 131072);
    s.outRateFactor.store(2);
    auto proc = std::make_unique<DoublingProcessor>();
    DoublingProcessor* p = proc.get();
    std::vector<std::unique_ptr<player::AudioProcessor>> chain;
    chain.push_back(std::move(proc));
    s.setProcessors(std::move(chain));
    EXPECT_EQ(s.processorBufferBytes(), 275763u);
    std::vector<player::AudioStage> stages(1);
    s.appendProcessorStages(stages);
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[1].type, player::kStageResampler);
    ASSERT_TRUE(s.start());
    std::vector<float> out = drain(s);
    EXPECT_FALSE(p->overflowed);
    ASSERT_EQ(out.size(), 100000u + 4u);
    for (size_t i = 0; i < 100000; ++i) ASSERT_EQ(out[i], static_cast<float>(i / 2)) << i;
    for (size_t i = 100000; i < out.size(); ++i) EXPECT_EQ(out[i], -1.0f);

    // A chain that fits in the smallest buffers keeps the 256 KiB floor.
    GeneratedStream t(ringOf(64 * 1024), 100, ramp);
    std::vector<std::unique_ptr<player::AudioProcessor>> small;
    small.push_back(std::make_unique<DoublingProcessor>());
    t.setProcessors(std::move(small));
    EXPECT_EQ(t.processorBufferBytes(), 262144u);
}

// Passes audio through, begins with a lead-in of `lead` frames of -7 and has, past the end,
// a tail of `tail` frames of -9 that it gives 100 frames a call: a resampler continuing
// another stream's run, in miniature.
class LeadTailProcessor : public player::AudioProcessor {
public:
    LeadTailProcessor(uint64_t lead, uint64_t tail) : lead_(lead), leadLeft_(lead), tail_(tail) {}
    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override {
        size_t lead = static_cast<size_t>(std::min<uint64_t>(leadLeft_, outCapacity / 8));
        auto* dst = reinterpret_cast<float*>(out);
        for (size_t i = 0; i < lead * 2; ++i) dst[i] = -7.0f;
        leadLeft_ -= lead;
        const size_t n = std::min(inBytes, outCapacity - lead * 8);
        std::memcpy(out + lead * 8, in, n);
        return lead * 8 + n;
    }
    size_t flushTail(uint8_t* out, size_t outCapacity) override {
        const size_t n = static_cast<size_t>(std::min<uint64_t>({tail_, 100, outCapacity / 8}));
        auto* dst = reinterpret_cast<float*>(out);
        for (size_t i = 0; i < n * 2; ++i) dst[i] = -9.0f;
        tail_ -= n;
        tailCalls.fetch_add(1);
        return n * 8;
    }
    uint64_t leadFrames() const override { return lead_; }
    player::AudioFormat getOutputFormat(const player::AudioFormat& in) const override { return in; }
    void appendAudioStage(std::vector<player::AudioStage>&) const override {}
    std::atomic<int> tailCalls{0};

private:
    const uint64_t lead_;
    uint64_t leadLeft_;
    uint64_t tail_;
};

// Reads the stream to its end with positions: channel 0 of every frame, and for each frame
// its media position (~0 for a frame without one).
struct PositionedDrain {
    std::vector<float> values;
    std::vector<uint64_t> media;
    size_t finishedWith = 0;  // frames read when a read that gave some left it finished
};
PositionedDrain drainPositioned(GeneratedStream& s) {
    PositionedDrain d;
    std::vector<float> buf(512 * 2);
    ConsumedSpan spans[8];
    for (int idle = 0; idle < 5000 && !s.isFinished();) {
        // A reader that outruns the fill thread reads the media's last frames before their
        // end is known, and finds the stream finished only on its next read; the mixer reads
        // from a filled buffer, so this one takes a whole block or what is left at the end.
        if (s.bufferedBytes() < 512 * 8 && !s.isEnded()) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 512, spans, 8);
        if (r.frames == 0) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        EXPECT_EQ(r.status, player::kPositionsValid);
        const size_t at = d.values.size();
        d.media.resize(at + r.frames, ~uint64_t{0});
        for (size_t i = 0; i < r.frames; ++i) d.values.push_back(buf[i * 2]);
        for (uint64_t k = 0; k < r.spanCount; ++k)
            for (uint32_t f = 0; f < spans[k].frames; ++f)
                d.media[at + spans[k].offset + f] = spans[k].mediaFrame + f;
        if (s.isFinished()) d.finishedWith = d.values.size();
    }
    return d;
}

// A chain's lead-in comes first and its tail past the end last, neither with a media
// position nor counted as played; the tail reaches the reader only when it was kept, and
// one that is not kept ends the stream at the media's end however long it is.
TEST(BufferedStreamTest, ALeadInAndAKeptTailCarryNoPositions) {
    struct Case {
        bool keep;
        uint64_t tail;  // frames; 100,000 do not fit the ring
    } cases[] = {{false, 300}, {true, 300}, {false, 100000}, {true, 100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keep ? "kept" : "dropped") + " tail of " +
                     std::to_string(c.tail));
        const uint64_t media = 20000, lead = 250;
        GeneratedStream s(ringOf(64 * 1024), media, ramp);
        auto proc = std::make_unique<LeadTailProcessor>(lead, c.tail);
        LeadTailProcessor* p = proc.get();
        std::vector<std::unique_ptr<player::AudioProcessor>> chain;
        chain.push_back(std::move(proc));
        s.setProcessors(std::move(chain));
        EXPECT_EQ(s.chainLeadFrames(), lead);
        if (c.keep) {
            EXPECT_TRUE(s.keepTail());
            EXPECT_TRUE(s.tailKept());
        }
        ASSERT_TRUE(s.start());
        const PositionedDrain d = drainPositioned(s);
        ASSERT_TRUE(s.isFinished());
        ASSERT_EQ(d.values.size(), lead + media + (c.keep ? c.tail : 0));
        for (size_t i = 0; i < lead; ++i) {
            ASSERT_EQ(d.values[i], -7.0f) << i;
            ASSERT_EQ(d.media[i], ~uint64_t{0}) << i;
        }
        for (size_t i = 0; i < media; ++i) {
            ASSERT_EQ(d.values[lead + i], static_cast<float>(i)) << i;
            ASSERT_EQ(d.media[lead + i], i) << i;
        }
        for (size_t i = lead + media; i < d.values.size(); ++i) {
            ASSERT_EQ(d.values[i], -9.0f) << i;
            ASSERT_EQ(d.media[i], ~uint64_t{0}) << i;
        }
        EXPECT_EQ(s.consumedBytes(), media * 8) << "only the media counts as played";
        if (!c.keep) {
            EXPECT_FALSE(s.keepTail()) << "a tail the reader dropped cannot be kept after";
            EXPECT_EQ(d.finishedWith, lead + media)
                << "the read that gives the media's end finishes the stream";
            if (c.tail == 100000)
                EXPECT_LT(p->tailCalls.load(), 1000) << "a dropped tail is not made on";
        }
        s.stop();
    }
}

// Multiplies every sample by a fixed factor; keeps the format.
class GainProcessor : public player::AudioProcessor {
public:
    explicit GainProcessor(float gain) : gain_(gain) {}
    size_t process(const uint8_t* in, size_t inBytes, uint8_t* out, size_t outCapacity) override {
        size_t n = std::min(inBytes, outCapacity) / 4;
        auto* src = reinterpret_cast<const float*>(in);
        auto* dst = reinterpret_cast<float*>(out);
        for (size_t i = 0; i < n; ++i) dst[i] = src[i] * gain_;
        return n * 4;
    }
    player::AudioFormat getOutputFormat(const player::AudioFormat& in) const override { return in; }
    void appendAudioStage(std::vector<player::AudioStage>&) const override {}

private:
    float gain_;
};

TEST(BufferedStreamTest, SwappingTheChainPausesTheFillThreadAroundIt) {
    GeneratedStream s(ringOf(64 * 1024), 60000, ramp);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());

    // A thread that a flush paused stays paused through a swap, for the flush's owner.
    s.flush(0);
    std::vector<std::unique_ptr<player::AudioProcessor>> doubling;
    doubling.push_back(std::make_unique<GainProcessor>(2.0f));
    s.setProcessors(std::move(doubling));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.bufferedBytes(), 0u);
    s.reposition(0);
    s.resumeFillTask();
    ASSERT_TRUE(s.waitFilled());
    std::vector<float> buf(512 * 2);
    ASSERT_EQ(s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 512), 512u);
    EXPECT_EQ(buf[2 * 100], 200.0f);

    // Swapped while the thread waits for space: it goes on with the new chain.
    std::vector<std::unique_ptr<player::AudioProcessor>> tripling;
    tripling.push_back(std::make_unique<GainProcessor>(3.0f));
    s.setProcessors(std::move(tripling));
    std::vector<float> rest = drain(s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), 3.0f * 59999);
    for (size_t i = 1; i < rest.size(); ++i) ASSERT_GT(rest[i], rest[i - 1]) << i;
}

TEST(BufferedStreamTest, SeekWithFadeCrossFadesOldIntoNewAudio) {
    // Old audio is 1.0 before 5 s, new audio 0.5 from 5 s on.
    GeneratedStream s(ringOf(256 * 1024), 20 * kStreamRate,
                      [](uint64_t f) { return f < 5 * kStreamRate ? 1.0f : 0.5f; });
    std::atomic<int> done{0};
    s.setOnSeekComplete([&](uint64_t, uint64_t) { ++done; });
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitFilled());
    s.seekAsyncWithFade(10000, 50, 7);
    ASSERT_TRUE(
        vtest::eventually([&] { return done.load() == 1 && s.bufferedBytes() > 8 * 4096; }));

    std::vector<float> buf(4096 * 2);
    size_t n = s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 4096);
    ASSERT_EQ(n, 4096u);
    const double len = 2205;  // 50 ms of frames
    for (size_t t : {0, 500, 1102, 2000, 2204}) {
        double x = t * 1.5707964 / len;
        EXPECT_NEAR(buf[t * 2], 0.5 * std::sin(x) + std::cos(x), 1e-4) << t;
    }
    for (size_t t = 2205; t < 4096; ++t) ASSERT_EQ(buf[t * 2], 0.5f) << t;

    // With an empty ring there is nothing to cross-fade: a plain seek.
    GeneratedStream e(ringOf(64 * 1024), 100, ramp);
    e.seekAsyncWithFade(0, 50, 1);
    ASSERT_TRUE(e.start());
    std::vector<float> out = drain(e);
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(out[99], 99.0f);
}

// A producer that waits for its inputs inside its fill (the mixer for its input list) and
// says where it took them; the test holds it before or after that point.
class InputWaitingStream : public GeneratedStream {
public:
    using GeneratedStream::GeneratedStream;
    ~InputWaitingStream() override {
        release();
        stop();
    }

    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override {
        if (!held_.exchange(true)) {
            if (holdBeforeInputs) waitForRelease();
            noteInputsTaken();
            if (!holdBeforeInputs) waitForRelease();
        } else {
            noteInputsTaken();
        }
        return GeneratedStream::fillBuffer(buffer, maxBytes);
    }
    // The first fill has reached its hold.
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, vtest::kWaitLimit, [&] { return holding_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    bool holdBeforeInputs = true;

private:
    void waitForRelease() {
        std::unique_lock<std::mutex> lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// A discard drops what the fill thread made before it, and only that: a pass that was still
// waiting for its inputs when the discard came (the mixer's fill as its first input is
// added, with a discard of the silence before it) keeps all it makes of them.
TEST(BufferedStreamTest, ADiscardDropsOnlyWhatWasMadeOfTheInputsBeforeIt) {
    constexpr uint64_t kTotal = 4096;
    constexpr uint64_t kBlock = 2048;  // frames of the first fill (16 KiB of float stereo)
    struct Case {
        const char* name;
        bool discardBeforeInputs;
        uint64_t dropped;
    };
    const Case cases[] = {
        {"discard while the pass waits for its inputs", true, 0},
        {"discard after the pass took its inputs", false, kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputWaitingStream s(ringOf(64 * 1024), kTotal, ramp);
        s.holdBeforeInputs = c.discardBeforeInputs;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.waitHeld());
        EXPECT_EQ(s.discardBuffered(), 0u);
        s.release();
        const auto heard = drain(s);
        EXPECT_EQ(s.discardedFrames(), c.dropped);
        ASSERT_EQ(heard.size(), kTotal - c.dropped);
        for (size_t i = 0; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], static_cast<float>(c.dropped + i)) << "frame " << i;
        s.stop();
    }
}

// A reader thread plays continuously while seeks with and without cross-fades, flushes
// and refill hand-shakes come from the controlling thread. Under ThreadSanitizer this
// shows the hand-over between the fill thread and the reader is race-free.
TEST(BufferedStreamTest, StressReaderAgainstSeeksAndFlushes) {
    GeneratedStream s(ringOf(32 * 1024), 1000 * kStreamRate, [](uint64_t) { return 0.25f; });
    ASSERT_TRUE(s.start());
    std::atomic<bool> stop{false};
    std::atomic<bool> sane{true};
    std::thread reader([&] {
        std::vector<float> buf(256 * 2);
        ConsumedSpan spans[4];
        while (!stop.load()) {
            auto r = s.readFramesPositioned(reinterpret_cast<uint8_t*>(buf.data()), 256, spans, 4);
            for (size_t i = 0; i < r.frames * 2; ++i) {
                if (!(buf[i] >= 0.0f && buf[i] <= 0.61f)) sane.store(false);
            }
            if (r.frames == 0) std::this_thread::yield();
        }
    });
    for (int i = 0; i < 40; ++i) {
        if (i % 4 == 3) {
            s.flush(static_cast<uint32_t>(i * 100));
            s.reposition(static_cast<uint32_t>(i * 100));
            s.resumeFillTask();
        } else {
            s.seekAsyncWithFade(static_cast<uint32_t>(i * 250), i % 2 ? 20 : 0,
                                static_cast<uint64_t>(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        s.signalRefillIfWaiting(true);
    }
    stop.store(true);
    reader.join();
    s.stop();
    EXPECT_TRUE(sane.load());
}

}  // namespace
