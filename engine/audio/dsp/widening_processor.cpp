/*
 * Turns packed 32-bit floats into doubles of the same value and reports the change as an output
 * format and a pipeline stage.
 */
#include "engine/audio/dsp/widening_processor.h"

#include <cstring>

namespace player {

size_t WideningProcessor::process(const uint8_t* in, size_t inBytes, uint8_t* out,
                                  size_t outCapacity) {
    size_t n = inBytes / sizeof(float);
    // The smaller side decides: 4096 input bytes hold 1024 floats, but 4096 bytes of room take 512
    // doubles, so 512 are converted.
    if (outCapacity / sizeof(double) < n) n = outCapacity / sizeof(double);
    // Byte buffers carry no alignment promise, so samples move through memcpy.
    for (size_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, in + i * sizeof(float), sizeof(float));
        const double d = f;
        std::memcpy(out + i * sizeof(double), &d, sizeof(double));
    }
    return n * sizeof(double);
}

AudioFormat WideningProcessor::getOutputFormat(const AudioFormat& in) const {
    return AudioFormat{in.sampleRate, in.channels, 64};
}

void WideningProcessor::appendAudioStage(std::vector<AudioStage>& stages) const {
    // A conversion stage already at the end is extended to 64-bit float output and keeps its
    // input, so the list shows one conversion rather than two in a row.
    if (!stages.empty() && stages.back().type == kStageFormatConversion) {
        StageFormat& f = stages.back().output;
        f.bitsPerSample = 64;
        f.encoding = kEncodingFloat64;
        return;
    }
    AudioStage stage;
    stage.type = kStageFormatConversion;
    if (!stages.empty()) stage.input = stages.back().output;
    stage.output = stage.input;
    stage.output.bitsPerSample = 64;
    stage.output.encoding = kEncodingFloat64;
    stage.conversionNote = "Double-precision pipeline";
    stage.conversionActive = true;
    stages.push_back(stage);
}

}  // namespace player
