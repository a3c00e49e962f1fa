#pragma once

// Converts the analyzer's input to the analysis rate: libsoxr, one converter per channel,
// linear phase with a 4 % transition band and 109 dB of stop-band attenuation; a linear
// interpolator stands in when the converters cannot be built. The converters carry their
// filter state (and latency) across calls.
//
// Threads: the owning analyzer's render thread only.

#include <cstddef>
#include <memory>
#include <vector>

struct soxr;

namespace visualizer {

class AnalysisResampler {
public:
    static constexpr std::size_t kMaxBlock = 4096;

    // Returns whether the converters are ready for the rates (rebuilding them on a change).
    bool ensureSoxr(int inRate, int outRate);
    // Output samples per channel written.
    std::size_t processWithSoxr(const float* left, const float* right, std::size_t count,
                                int inRate, int outRate, float* outLeft, float* outRight,
                                std::size_t outCapacity);
    std::size_t processFallback(const float* left, const float* right, std::size_t count,
                                int inRate, int outRate, float* outLeft, float* outRight,
                                std::size_t outCapacity);
    // Back to a fresh state for the rates: fallback cleared, converters released.
    void reset(int inRate, int outRate);

private:
    struct SoxrDeleter {
        void operator()(soxr* converter) const;
    };

    int inRate_ = 44100;
    int outRate_ = 44100;
    double fallbackPosition_ = 0.0;
    bool fallbackHasPrevious_ = false;
    float previousLeft_ = 0.0f;
    float previousRight_ = 0.0f;
    std::vector<std::unique_ptr<soxr, SoxrDeleter>> converters_;
};

}  // namespace visualizer
