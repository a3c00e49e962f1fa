/*
 * Generates float audio on demand, so that tests of the buffering know each value in advance. Each
 * fillBuffer call continues from an atomic frame cursor, and a seek moves that same cursor. A test
 * holds the producer back through deliverable and raises it to let more frames out, while the
 * public counters show which calls were made.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/audio/core/buffered_stream.h"
#include "tests/support/poll.h"

namespace vtest {

// A buffered stream over generated float audio: frame f of the media has the value
// sample(f) on every channel. Seeking repositions the generator.
class GeneratedStream : public player::BufferedStream {
public:
    using Sample = std::function<float(uint64_t frame)>;

    GeneratedStream(const Config& config, uint64_t totalFrames, Sample sample,
                    uint32_t rate = 44100, uint8_t channels = 2, size_t chunkBytes = 16384)
        : BufferedStream(config),
          total_(totalFrames),
          sample_(std::move(sample)),
          rate_(rate),
          channels_(channels),
          chunkBytes_(chunkBytes) {}
    // Stops while the generator and the cursor still exist; they are destroyed as soon as this
    // body is left.
    ~GeneratedStream() override { stop(); }

    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override {
        const size_t frameBytes = preProcessorFormat().bytesPerFrame();
        uint64_t pos = next_.load();
        uint64_t end = std::min(total_, deliverable.load());
        // With total 44100 and deliverable 1024, position 1024 is a wait. Position 44100 passes on
        // instead and returns 0 bytes with retry-later cleared, which marks the end.
        if (pos >= end && pos < total_) {
            // Nothing yet, but not the end: as a network source waiting for data.
            setRetryLater(true);
            return 0;
        }
        setRetryLater(false);
        // A seek can leave pos above end, where the unsigned difference would wrap to a huge
        // count.
        uint64_t frames = std::min<uint64_t>(maxBytes / frameBytes, end > pos ? end - pos : 0);
        auto* out = reinterpret_cast<float*>(buffer);
        for (uint64_t f = 0; f < frames; ++f) {
            float v = sample_(pos + f);
            for (uint8_t c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
        }
        next_.store(pos + frames);
        fillCalls.fetch_add(1);
        return static_cast<size_t>(frames * frameBytes);
    }
    size_t preferredFillChunkSize() const override { return chunkBytes_; }
    player::AudioFormat preProcessorFormat() const override { return {rate_, channels_, 32}; }
    player::AudioFormat getFormat() const override {
        return {rate_ * outRateFactor.load(), channels_, 32};
    }
    void performSeek(uint32_t ms) override {
        seeks.fetch_add(1);
        lastSeekMs.store(ms);
        reposition(ms);
    }
    std::string name() const override { return "Generated"; }

    bool fillThreadExited() const { return !fillTask_.running.load() || fillTask_.finished.load(); }
    // Multiplies in 64 bits before dividing: 1500 ms at 44100 Hz is frame 66150.
    void reposition(uint32_t ms) { next_.store(static_cast<uint64_t>(ms) * rate_ / 1000); }

    // Waits until the ring is full or the producer is exhausted.
    bool waitFilled(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Full means less free space than the fill thread wakes for, so the ring may rest
            // short of its capacity.
            if (isEnded() || capacityBytes() - bufferedBytes() < refillWakeMinFreeSpace())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::atomic<uint32_t> outRateFactor{1};
    std::atomic<uint64_t> deliverable{~uint64_t{0}};  // frames the producer has "received"
    std::atomic<int> seeks{0};
    std::atomic<uint32_t> lastSeekMs{0};
    std::atomic<int> fillCalls{0};

private:
    const uint64_t total_;
    Sample sample_;
    const uint32_t rate_;
    const uint8_t channels_;
    const size_t chunkBytes_;
    std::atomic<uint64_t> next_{0};
};

}  // namespace vtest
