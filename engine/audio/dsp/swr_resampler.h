#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/dsp/resampler.h"

struct SwrContext;

namespace player {

// Sample-rate conversion with FFmpeg's libswresample: one context for interleaved 16-bit
// integers, one for interleaved doubles. Output that does not fit stays buffered in the
// context for the next call. One thread at a time, like every resampler.
class FFmpegResampler : public Resampler {
public:
    FFmpegResampler() = default;
    ~FFmpegResampler() override;

    FFmpegResampler(const FFmpegResampler&) = delete;
    FFmpegResampler& operator=(const FFmpegResampler&) = delete;

    bool configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate, uint8_t outChannels,
                   uint8_t sampleBits) override;
    size_t process(const int16_t* in, size_t inFrames, int16_t* out, size_t outCapacity) override;
    size_t processToDouble(const int16_t* in, size_t inFrames, double* out,
                           size_t outCapacity) override;
    size_t processDouble(const double* in, size_t inFrames, double* out,
                         size_t outCapacity) override;
    size_t processToDouble32(const int32_t* in, size_t inFrames, double* out,
                             size_t outCapacity) override;
    size_t flushDouble(double* out, size_t outCapacity) override;
    float getRatio() const override { return ratio_; }
    bool isConfigured() const override { return configured_; }
    void reset() override;
    const char* name() const override { return "FFmpeg SWR"; }
    uint32_t algorithm() const override { return 2; }
    uint8_t getInChannels() const override { return inChannels_; }
    uint8_t getOutChannels() const override { return outChannels_; }

private:
    void freeContexts();

    SwrContext* s16_ = nullptr;
    SwrContext* dbl_ = nullptr;
    uint32_t inRate_ = 0;
    uint32_t outRate_ = 0;
    uint8_t inChannels_ = 0;
    uint8_t outChannels_ = 0;
    float ratio_ = 1.0f;
    bool configured_ = false;
    bool flushed_ = false;
    std::vector<double> intScratch_;
};

}  // namespace player
