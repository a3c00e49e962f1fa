#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace player {

// A sample-rate converter of interleaved frames. All counts are frames; floating-point
// samples are full scale at ±1.0. A resampler belongs to one owner and is called from one
// thread at a time (a stream's fill thread, or a tap under its owner's lock).
class Resampler {
public:
    virtual ~Resampler() = default;

    virtual bool configure(uint32_t inRate, uint8_t inChannels, uint32_t outRate,
                           uint8_t outChannels, uint8_t sampleBits) = 0;
    virtual size_t process(const int16_t* in, size_t inFrames, int16_t* out,
                           size_t outCapacity) = 0;
    virtual size_t processToDouble(const int16_t* in, size_t inFrames, double* out,
                                   size_t outCapacity);
    virtual size_t processDouble(const double* in, size_t inFrames, double* out,
                                 size_t outCapacity);
    virtual size_t processFloat(const float* in, size_t inFrames, float* out, size_t outCapacity);
    virtual size_t processToDouble32(const int32_t* in, size_t inFrames, double* out,
                                     size_t outCapacity);
    // The end of the input: the output still held back, at most outCapacity frames a call;
    // called until it gives 0 (a reset or new input starts over).
    virtual size_t flushDouble(double* out, size_t outCapacity);
    virtual size_t flushFloat(float* out, size_t outCapacity);
    // The frames it hands out, flush included, for `inputFrames` frames fed since it was
    // configured or reset; false when the converter cannot say exactly.
    virtual bool outputFramesFor(uint64_t inputFrames, uint64_t& outputFrames) const {
        (void)inputFrames;
        outputFrames = 0;
        return false;
    }
    virtual float getRatio() const = 0;
    virtual bool isConfigured() const = 0;
    // Forgets all history and buffered input.
    virtual void reset() = 0;
    virtual const char* name() const = 0;
    // The resampler algorithm code of a signal-path stage.
    virtual uint32_t algorithm() const = 0;
    virtual uint8_t getInChannels() const = 0;
    virtual uint8_t getOutChannels() const = 0;

protected:
    std::vector<double> scratchIn_;
    std::vector<double> scratchOut_;
};

}  // namespace player
