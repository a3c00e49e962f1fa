#pragma once

// Holds the tapped output samples back by the output latency, so that the picture reacts
// when the sound is heard rather than when it is mixed. A single-producer single-consumer
// ring of interleaved stereo floats addressed by masking running indices.
//
// Threads: push belongs to the audio tap thread alone (never blocks, allocates or logs);
// drain and takeReport belong to the render thread alone; setDelay, flush, resync and the
// health getters are called from the main thread (the render thread in this program), and
// flush and resync may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace visualizer {

// Where drained audio goes (the analyzer).
class AudioSampleSink {
public:
    virtual ~AudioSampleSink() = default;
    virtual void pushSamples(const float* interleaved, std::size_t count) = 0;
};

class AudioDelayFifo {
public:
    static constexpr std::size_t kRingFloats = 1u << 20;
    static constexpr uint64_t kRingMask = kRingFloats - 1;
    static constexpr uint64_t kMinCapacity = 88200;
    static constexpr std::size_t kDrainChunkFloats = 2048;

    AudioDelayFifo();

    // Returns whether the call changed the delay (and so flushed). A rate of 0 or less is
    // refused and logged.
    bool setDelay(float delayMs, int32_t sampleRate);
    void push(const float* samples, std::size_t count) noexcept;
    void drain(float dt, AudioSampleSink* sink) noexcept;
    void flush() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }
    void resync() noexcept { resyncRequested_.store(true, std::memory_order_release); }

    uint64_t fill() const noexcept;
    uint64_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }
    uint64_t target() const noexcept { return target_.load(std::memory_order_relaxed); }
    uint64_t drainRate() const noexcept { return drainRate_.load(std::memory_order_relaxed); }
    bool active() const noexcept { return active_; }
    bool primed() const noexcept { return primed_; }
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    float delayMs() const noexcept { return delayMs_; }
    int32_t sampleRate() const noexcept { return sampleRate_; }
    uint64_t writeIndex() const noexcept { return writeIndex_.load(std::memory_order_acquire); }
    uint64_t readIndex() const noexcept { return readIndex_.load(std::memory_order_acquire); }

    // The counters of the periodic report since the last one; pushed and dropped are taken
    // atomically, drained is reset.
    struct Counters {
        uint64_t pushed = 0;
        uint64_t dropped = 0;
        uint64_t drained = 0;
    };
    Counters takeCounters() noexcept;

    // Test hook: places both indices at a running position (an empty FIFO there).
    void placeIndicesForTest(uint64_t index) noexcept;

private:
    std::unique_ptr<float[]> ring_;
    std::atomic<uint64_t> writeIndex_{0};
    std::atomic<uint64_t> readIndex_{0};
    std::atomic<uint64_t> capacity_{kMinCapacity};
    std::atomic<uint64_t> target_{0};
    std::atomic<uint64_t> drainRate_{kMinCapacity};
    float delayMs_ = 0.0f;
    int32_t sampleRate_ = -1;
    bool active_ = false;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> resyncRequested_{false};
    uint64_t seenGeneration_ = 0;
    double carry_ = 0.0;
    bool primed_ = true;
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> dropped_{0};
    uint64_t drained_ = 0;
};

}  // namespace visualizer
