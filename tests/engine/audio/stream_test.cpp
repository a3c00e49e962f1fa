/*
 * Tests what the stream base class supplies by itself, using a minimal subclass that hands out
 * silent frames until its count runs out. Volume, positioned reads, pause, tags and callbacks all
 * run through base code, while the subclass answers for frames, format, duration and stop. The
 * last tests cover the epoch counter and the plain format and stage types.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/audio/core/audio_processor.h"
#include "engine/audio/core/audio_stage.h"
#include "engine/audio/core/frame_cursor.h"
#include "engine/audio/core/stream.h"

namespace {

// A stream that only implements the pure operations: a fixed number of 16-bit frames.
class CountingStream : public player::Stream {
public:
    explicit CountingStream(size_t frames, uint32_t durationMs = 0)
        : left_(frames), durationMs_(durationMs) {}
    size_t readFrames(uint8_t* buffer, size_t frames) override {
        size_t n = frames < left_ ? frames : left_;
        // A frame is 4 bytes here: two channels of 16 bits.
        std::memset(buffer, 0, n * 4);
        left_ -= n;
        return n;
    }
    player::AudioFormat getFormat() const override { return {44100, 2, 16}; }
    void stop() override { stopped = true; }
    uint32_t getDurationMs() const override { return durationMs_; }
    bool stopped = false;

private:
    size_t left_;
    uint32_t durationMs_;
};

TEST(StreamTest, VolumeInDbAndLinear) {
    CountingStream s(0);
    // -60 dB is the floor and gives exactly 0, not the 0.001 that the formula would yield.
    s.setVolumeDb(-60.0f);
    EXPECT_EQ(s.getVolume(), 0.0f);
    s.setVolumeDb(6.0f);
    EXPECT_NEAR(s.getVolume(), 1.9953f, 1e-3);  // dB above 0 may exceed unity
    s.setVolume(0.0f);
    EXPECT_EQ(s.getVolumeDb(), -60.0f);
    // The linear setter clamps to 1, unlike the dB setter above.
    s.setVolume(2.0f);
    EXPECT_EQ(s.getVolume(), 1.0f);
    EXPECT_EQ(s.getVolumeDb(), 0.0f);
    // 20 * log10(0.5) is about -6.0206 dB.
    s.setVolume(0.5f);
    EXPECT_NEAR(s.getVolumeDb(), -6.0206f, 1e-3);
}

TEST(StreamTest, DefaultPositionedReadReportsNoPositions) {
    CountingStream s(100);
    std::vector<uint8_t> buf(64 * 4);
    player::ConsumedSpan spans[4];
    // Both positioned reads draw on the same frame count: 100 gives 64, then 36, then 0. Frames
    // without positions are reported as such, while an empty read has nothing to locate and so
    // counts as valid and complete.
    auto r = s.readFramesPositioned(buf.data(), 64, spans, 4);
    EXPECT_EQ(r.frames, 64u);
    EXPECT_EQ(r.spanCount, 0u);
    EXPECT_EQ(r.status, player::kPositionsNone);
    EXPECT_FALSE(r.complete);

    player::PipelineConsumedSpan pspans[4];
    r = s.readFramesPipelinePositioned(buf.data(), 64, pspans, 4);
    EXPECT_EQ(r.frames, 36u);
    EXPECT_EQ(r.status, player::kPositionsNone);

    r = s.readFramesPositioned(buf.data(), 64, spans, 4);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.status, player::kPositionsValid);
    EXPECT_TRUE(r.complete);
}

TEST(StreamTest, DefaultsOfTheBase) {
    CountingStream s(0, 0);
    EXPECT_EQ(s.getDurationSamples(), 0u);
    CountingStream t(0, 1500);
    // 1500 ms at 44100 Hz is 66150, counted per frame and not multiplied by the two channels.
    EXPECT_EQ(t.getDurationSamples(), 66150u);
    EXPECT_EQ(s.name(), "Stream");
    EXPECT_FALSE(s.isSeekable());
    EXPECT_FALSE(s.seek(10, 0, 1));
    EXPECT_TRUE(s.pause(50));
    EXPECT_TRUE(s.isPaused());
    EXPECT_TRUE(s.resume(50));
    EXPECT_FALSE(s.isPaused());
    // The base does not wait out the 300 ms: stop() has already run when the call returns.
    s.stopWithFade(300);
    EXPECT_TRUE(s.stopped);
    s.onSourceReady({});  // empty: nothing happens
    int called = 0;
    s.onSourceReady([&] { ++called; });
    EXPECT_EQ(called, 1);
}

TEST(StreamTest, IdsAndTagsAreConsecutive) {
    CountingStream a(0), b(0);
    // Holds only while no other stream is constructed between a and b.
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.streamTag("Buffer"), "S" + std::to_string(a.id) + "/Buffer");
    EXPECT_EQ(b.streamTag("Buffer"), "S" + std::to_string(b.id) + "/Buffer");
}

TEST(StreamTest, BufferReadyCallbackGetsTheStream) {
    CountingStream s(0);
    s.notifyBufferReady();  // none set
    player::Stream* seen = nullptr;
    s.setOnBufferReady([&](player::Stream* st) { seen = st; });
    s.notifyBufferReady();
    EXPECT_EQ(seen, &s);
}

TEST(StreamTest, FrameCursorEpochsCount) {
    uint64_t a = player::nextFrameCursorEpoch();
    uint64_t b = player::nextFrameCursorEpoch();
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
}

TEST(StreamTest, StageDefaultsAndLayoutCodes) {
    player::AudioStage stage;
    EXPECT_EQ(stage.source.sizeBytes, -1);
    EXPECT_TRUE(stage.processing.enabled);
    EXPECT_EQ(stage.outputBufferFrames, 0u);
    // The index is the channel count. Counts 1, 2, 4, 6 and 8 have codes of their own, 0 stays 0,
    // and the others share 6.
    const uint8_t expected[] = {0, 1, 2, 6, 3, 6, 4, 6, 5, 6, 6};
    for (uint32_t ch = 0; ch < sizeof(expected); ++ch)
        EXPECT_EQ(player::channelLayoutCode(ch), expected[ch]) << ch;
    // 32-bit samples are taken as float, not integer.
    auto f = player::StageFormat::from(player::AudioFormat{48000, 2, 32});
    EXPECT_EQ(f.encoding, player::kEncodingFloat32);
    EXPECT_EQ(f.layout, 2);
    EXPECT_EQ(player::AudioFormat({48000, 0, 32}).bytesPerFrame(), 0u);
    // 2 channels * 64 bits / 8 = 16 bytes; with zero channels the product is 0.
    EXPECT_EQ(player::AudioFormat({48000, 2, 64}).bytesPerFrame(), 16u);
}

}  // namespace
