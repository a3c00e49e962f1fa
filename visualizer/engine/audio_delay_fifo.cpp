/*
 * Delays interleaved stereo floats in a ring buffer between one producer calling push and one
 * consumer calling drain. push advances only the write index and drain only the read index; both
 * run on past the ring's end and are masked on access, so their difference is the fill. setDelay
 * derives the target fill, capacity and drain rate; drain waits for the target, then releases
 * samples at the playback rate.
 */
#include "visualizer/engine/audio_delay_fifo.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "engine/foundation/logger.h"

namespace visualizer {

namespace {
constexpr const char* kAudioTag = "VizAudio";
}  // namespace

AudioDelayFifo::AudioDelayFifo() : ring_(new float[kRingFloats]()) {}

// Returns true only when the setting changed. For 100 ms at 48000 Hz the target is 4800 frames, or
// 9600 floats, and the capacity four times that, 38400, unless the minimum or the ring size takes
// over.
bool AudioDelayFifo::setDelay(float delayMs, int32_t sampleRate) {
    if (sampleRate <= 0) {
        logWarn(kAudioTag, "Audio delay of %.0fms refused: sample rate %d is not positive",
                static_cast<double>(delayMs), sampleRate);
        return false;
    }
    if (delayMs == delayMs_ && sampleRate == sampleRate_) return false;
    delayMs_ = delayMs;
    sampleRate_ = sampleRate;
    const uint64_t drain = 2u * static_cast<uint64_t>(sampleRate);
    if (!(delayMs > 0.0f)) {
        active_ = false;
        target_.store(0, std::memory_order_relaxed);
        capacity_.store(kMinCapacity, std::memory_order_relaxed);
        drainRate_.store(drain, std::memory_order_relaxed);
        flush();
        logInfo(kAudioTag, "[MilkDrop] Audio delay: 0ms (lock-free passthrough)");
        return true;
    }
    // Single precision, as the latency arrives; a huge delay saturates at the ring.
    const float frames = static_cast<float>(sampleRate) * delayMs / 1000.0f;
    // Compared before converting, because casting a float beyond the integer's range is undefined.
    const uint64_t framesWhole =
        frames >= static_cast<float>(kRingFloats) ? kRingFloats : static_cast<uint64_t>(frames);
    uint64_t target = std::min<uint64_t>(2 * framesWhole, kRingFloats);
    uint64_t capacity = 4 * target > kMinCapacity ? 4 * target : kMinCapacity;
    capacity = std::min<uint64_t>(capacity, kRingFloats);
    // drain caps the fill at the capacity, so a larger target could never be reached.
    target = std::min(target, capacity);
    target_.store(target, std::memory_order_relaxed);
    capacity_.store(capacity, std::memory_order_relaxed);
    drainRate_.store(drain, std::memory_order_relaxed);
    active_ = true;
    flush();
    logInfo(kAudioTag,
            "[MilkDrop] Audio delay: %.0fms @ %dHz (target %" PRIu64 " floats, capacity %" PRIu64
            ", drain %" PRIu64 "/s)",
            static_cast<double>(delayMs), sampleRate, target, capacity, drain);
    return true;
}

// When space runs short the end of the incoming block is dropped: with 38000 of 38400 used, 1000
// floats add 400 and count 600 as dropped.
void AudioDelayFifo::push(const float* samples, std::size_t count) noexcept {
    if (samples == nullptr || count < 2) return;
    const uint64_t even = count & ~static_cast<std::size_t>(1);
    const uint64_t write = writeIndex_.load(std::memory_order_relaxed);
    const uint64_t read = readIndex_.load(std::memory_order_acquire);
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    const uint64_t used = write - read;
    // setDelay can lower the capacity below what is already stored; the test keeps the unsigned
    // subtraction from wrapping to a huge value.
    const uint64_t free = used <= capacity ? capacity - used : 0;
    const uint64_t accept = std::min(free, even) & ~static_cast<uint64_t>(1);
    const uint64_t start = write & kRingMask;
    const uint64_t first = std::min<uint64_t>(accept, kRingFloats - start);
    std::memcpy(ring_.get() + start, samples, first * sizeof(float));
    if (accept > first) std::memcpy(ring_.get(), samples + first, (accept - first) * sizeof(float));
    // The release store follows the copies, so a consumer that acquires this index also sees the
    // samples.
    writeIndex_.store(write + accept, std::memory_order_release);
    pushed_.fetch_add(accept, std::memory_order_relaxed);
    if (accept < even) dropped_.fetch_add(even - accept, std::memory_order_relaxed);
}

uint64_t AudioDelayFifo::fill() const noexcept {
    const uint64_t used =
        writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire);
    return std::min(used, capacity());
}

void AudioDelayFifo::drain(float dt, AudioSampleSink* sink) noexcept {
    uint64_t read = readIndex_.load(std::memory_order_relaxed);
    const uint64_t write = writeIndex_.load(std::memory_order_acquire);
    const uint64_t target = target_.load(std::memory_order_relaxed);
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    // A new generation discards what is buffered and starts priming again, unless the target is 0.
    if (generation != seenGeneration_) {
        read = write;
        seenGeneration_ = generation;
        carry_ = 0.0;
        primed_ = target == 0;
        readIndex_.store(read, std::memory_order_release);
    }
    uint64_t fill = std::min(write - read, capacity());
    // The exchange comes first, so a request is used up even when the fill is too low to skip
    // anything.
    if (resyncRequested_.exchange(false, std::memory_order_acq_rel) && fill > target) {
        const uint64_t skip = fill - target;
        read += skip;
        readIndex_.store(read, std::memory_order_release);
        carry_ = 0.0;
        primed_ = true;
        logInfo(kAudioTag,
                "resync: skipped %" PRIu64 " stale floats, fill now %" PRIu64 " (target %" PRIu64
                ")",
                skip, target, target);
        fill = target;
    }
    const double want =
        static_cast<double>(drainRate_.load(std::memory_order_relaxed)) * dt + carry_;
    const uint64_t whole = want > 0.0 ? static_cast<uint64_t>(want) : 0;
    const uint64_t n = whole & ~static_cast<uint64_t>(1);
    // The fraction and an odd float carry over: 1473.5 wanted makes n 1472 and keeps 1.5, so the
    // rate does not drift.
    carry_ = want - static_cast<double>(n);
    if (n == 0) return;
    if (!primed_) {
        // Floats not released during this wait are not owed later. Once primed, an empty ring does
        // not bring the wait back.
        if (fill < target) return;
        primed_ = true;
    }
    if (fill == 0) return;
    const uint64_t m = std::min(n, fill);
    drained_ += m;
    float gathered[kDrainChunkFloats];
    uint64_t done = 0;
    while (done < m) {
        const uint64_t block = std::min<uint64_t>(kDrainChunkFloats, m - done);
        const uint64_t start = (read + done) & kRingMask;
        const float* data = ring_.get() + start;
        // Copies only when the block crosses the ring's end; otherwise the sink reads straight
        // from the ring.
        if (start + block > kRingFloats) {
            const uint64_t first = kRingFloats - start;
            std::memcpy(gathered, data, first * sizeof(float));
            std::memcpy(gathered + first, ring_.get(), (block - first) * sizeof(float));
            data = gathered;
        }
        if (sink != nullptr) sink->pushSamples(data, block);
        done += block;
    }
    // Published only after the sink has returned, since push may overwrite these samples from here
    // on.
    readIndex_.store(read + m, std::memory_order_release);
}

// drained_ is read and cleared in two steps, so this belongs on the thread that calls drain;
// otherwise a count added in between is lost.
AudioDelayFifo::Counters AudioDelayFifo::takeCounters() noexcept {
    Counters counters;
    counters.pushed = pushed_.exchange(0, std::memory_order_relaxed);
    counters.dropped = dropped_.exchange(0, std::memory_order_relaxed);
    counters.drained = drained_;
    drained_ = 0;
    return counters;
}

// Equal indices leave the ring empty at a chosen position; neither push nor drain may run
// meanwhile.
void AudioDelayFifo::placeIndicesForTest(uint64_t index) noexcept {
    writeIndex_.store(index, std::memory_order_release);
    readIndex_.store(index, std::memory_order_release);
}

}  // namespace visualizer
