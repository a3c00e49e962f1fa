#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace player {

// What a buffered stream's reader tells of its ring: underflows (a read that got less than it
// asked for, and how long that lasted) and how low the ring ran between two reports.
//
// Threads: the reader notes reads and fill samples (never blocking, allocating only inside
// the logger when a line is written); a controlling thread reports and re-arms the low water.
class BufferedReadDiagnostics {
public:
    // Before the reader runs: a stream that reports underflows itself keeps these quiet.
    void setQuiet(bool quiet) { quiet_ = quiet; }
    void setLabel(const char* label) { label_ = label; }

    bool quiet() const noexcept { return quiet_; }
    // Reader: `framesGot` of `frames` asked for at `rate`.
    void noteRead(uint64_t framesGot, size_t frames, uint32_t rate, const char* tag);
    // Reader: the ring holds `buffered` of `capacity` bytes; steady play dips to the fill at
    // which the fill thread is woken (`refillMark` bytes free) in every refill.
    void recordFill(uint64_t buffered, uint64_t capacity, uint64_t refillMark, const char* tag);
    // Control.
    void logLowWater(uint64_t capacity, const char* tag);

private:
    bool quiet_ = false;
    const char* label_ = "decoded stream";
    // Reader only.
    uint32_t underflowChunks_ = 0;
    uint64_t underflowFrames_ = 0;

    std::atomic<uint64_t> lowWaterBytes_{~uint64_t{0}};
    std::atomic<int32_t> lowWaterMark_{100};
};

}  // namespace player
