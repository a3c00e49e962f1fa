/*
 * Generates a predictable double-precision signal and plays it back as a stream, so that mixer
 * tests can check which frames arrived and where they came from. All three read calls end up in
 * readFramesPositioned, which starts at the shared position, fills the buffer, moves the position
 * on and describes the delivery in at most one span. The other two drop the span or add a media
 * epoch to it. The atomic controls may be changed from another thread between reads, while the
 * plain fields need to be set before reading starts.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/audio/core/stream.h"

namespace vtest {

// A stream of generated doubles: media frame f carries value(f, channel). It reports
// the media frame of every frame it delivers (one span per read, tag 1) and finishes
// after `total` frames. Tests make it starve (deliver nothing) or deliver short reads.
class RampStream : public player::Stream {
public:
    using Value = std::function<double(uint64_t frame, unsigned channel)>;

    RampStream(uint32_t rate, uint8_t channels, uint64_t total, Value value)
        : rate_(rate), channels_(channels), total_(total), value_(std::move(value)) {}
    ~RampStream() override {
        if (onDestroy) onDestroy();
    }

    // A constant on every channel.
    static Value constant(double v) {
        return [v](uint64_t, unsigned) { return v; };
    }

    player::PositionedReadResult readFramesPositioned(uint8_t* buffer, size_t frames,
                                                      player::ConsumedSpan* spans,
                                                      size_t maxSpans) override {
        uint64_t pos = position_.load();
        // Past the end the remainder is 0 rather than a wrapped unsigned difference. With total
        // 1000 and position 900, a request for 256 yields 100 frames.
        uint64_t n = std::min<uint64_t>(frames, total_ > pos ? total_ - pos : 0);
        if (starve.load()) n = 0;
        n = std::min<uint64_t>(n, maxPerRead.load());
        // Samples are written as 8-byte doubles whatever `bits` says; changing that field alters
        // the reported format and not the data.
        auto* out = reinterpret_cast<double*>(buffer);
        for (uint64_t f = 0; f < n; ++f) {
            for (unsigned c = 0; c < channels_; ++c) out[f * channels_ + c] = value_(pos + f, c);
        }
        // The position moves before afterRead runs, so the hook already sees this read counted in
        // position() and reads.
        position_.store(pos + n);
        reads.fetch_add(1);
        if (n > 0 && afterRead) afterRead();
        player::PositionedReadResult r;
        r.frames = n;
        r.status = player::kPositionsValid;
        if (n > 0 && spans && maxSpans > 0) {
            spans[0] = player::ConsumedSpan{0, static_cast<uint32_t>(n), pos, 1};
            r.spanCount = 1;
        }
        // An empty read has nothing to place and counts as complete; one with frames needs its
        // span stored.
        r.complete = n == 0 || r.spanCount == 1;
        return r;
    }
    player::PositionedReadResult readFramesPipelinePositioned(uint8_t* buffer, size_t frames,
                                                              player::PipelineConsumedSpan* spans,
                                                              size_t maxSpans) override {
        player::ConsumedSpan s[1];
        auto r = readFramesPositioned(buffer, frames, s, 1);
        if (r.spanCount && spans && maxSpans) {
            spans[0] = {s[0].offset, s[0].frames, {mediaEpoch, s[0].mediaFrame}, s[0].tag};
        } else {
            r.spanCount = 0;
        }
        return r;
    }
    size_t readFrames(uint8_t* buffer, size_t frames) override {
        return static_cast<size_t>(readFramesPositioned(buffer, frames, nullptr, 0).frames);
    }
    player::AudioFormat getFormat() const override { return {rate_, channels_, bits}; }
    // Depends on position alone, so a starved stream returns 0 frames while this is still false.
    // That is how a reader tells starvation from the end.
    bool isFinished() const override { return position_.load() >= total_; }
    bool start() override {
        starts.fetch_add(1);
        return true;
    }
    void stop() override {}
    uint64_t getPositionSamples() const override { return position_.load(); }
    std::string name() const override { return "Ramp"; }

    uint64_t position() const { return position_.load(); }

    std::atomic<bool> starve{false};
    std::atomic<uint64_t> maxPerRead{~uint64_t{0}};
    std::atomic<int> reads{0};
    std::atomic<int> starts{0};
    uint64_t mediaEpoch = 77;
    uint8_t bits = 64;  // what getFormat reports
    std::function<void()> onDestroy;
    // Called on the reader's thread once a read has made its frames (set before the reads).
    std::function<void()> afterRead;

private:
    const uint32_t rate_;
    const uint8_t channels_;
    const uint64_t total_;
    Value value_;
    std::atomic<uint64_t> position_{0};
};

}  // namespace vtest
