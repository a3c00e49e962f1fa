#pragma once

#include <cstdint>
#include <string>

#include "engine/audio/core/audio_format.h"

namespace player {

enum StageType : uint32_t {
    kStageSource = 0,
    kStageDecoder = 1,
    kStageFormatConversion = 2,
    kStageResampler = 3,
    kStageProcessing = 4,
    kStageMixer = 5,
    kStageOutput = 6,
};

// Resampler identity codes of a resampler stage (0 = none).
enum ResamplerKind : uint8_t {
    kResamplerNone = 0,
    kResamplerSoxr = 1,
    kResamplerSwr = 2,
    kResamplerSimpleZoh = 3,
    kResamplerDevice = 4,
    kResamplerLibsamplerate = 5,  // the received live stream's converter
};

// Processing kinds of a processing stage.
enum ProcessingKind : uint8_t {
    kProcessingOther = 0,
    kProcessingLeveling = 4,
    kProcessingDsdLowPass = 7,
};

// The channel-layout code for a channel count: 0 → 0, 1 → 1, 2 → 2, 3 → 6, 4 → 3,
// 5 → 6, 6 → 4, 7 → 6, 8 → 5, anything above 8 → 6.
constexpr uint8_t channelLayoutCode(uint32_t channels) {
    constexpr uint8_t kTable[9] = {0, 1, 2, 6, 3, 6, 4, 6, 5};
    return channels <= 8 ? kTable[channels] : 6;
}

// The format of audio entering or leaving one stage of the signal path.
struct StageFormat {
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;
    uint8_t encoding = kEncodingUnknown;
    uint8_t layout = 0;

    // The stage format of one of the engine's stream formats.
    static constexpr StageFormat from(const AudioFormat& f) {
        return StageFormat{f.sampleRate, f.channels, f.bitsPerSample, f.encoding(),
                           channelLayoutCode(f.channels)};
    }
    static constexpr StageFormat from(const AudioFormat& f, uint8_t encoding) {
        return StageFormat{f.sampleRate, f.channels, f.bitsPerSample, encoding,
                           channelLayoutCode(f.channels)};
    }

    friend constexpr bool operator==(const StageFormat&, const StageFormat&) = default;
};

struct SourceInfo {
    std::string url;  // what is played: a URL or a path
    std::string contentType;
    int64_t sizeBytes = -1;  // -1 when unknown
    uint8_t codec = 0;
    uint8_t container = 0;
    int32_t bitrate = 0;  // bits per second, 0 unknown
    bool transcoded = false;
    bool networkStream = false;
};

struct ProcessingInfo {
    uint8_t kind = kProcessingOther;
    std::string name;
    std::string detail;
    bool enabled = true;
    float gainDb = 0.0f;
    // Filled by the mixer stage only.
    uint8_t inputCount = 0;
    uint8_t maxInputs = 0;
    uint8_t mixerMode = 0;
    uint32_t channelWord = 0;  // the channel count in its second byte
    uint32_t bufferMs = 0;
};

// One stage of the signal-path description, in chain order from source to output.
struct AudioStage {
    uint32_t type = kStageSource;
    StageFormat input;
    StageFormat output;  // a stage that keeps the format copies input
    SourceInfo source;
    std::string decoderName;
    uint8_t decoderCodec = 0;
    bool lossless = false;
    std::string conversionNote;
    bool conversionActive = false;
    uint8_t resamplerKind = kResamplerNone;
    ProcessingInfo processing;
    std::string outputApi;
    std::string outputDevice;
    uint32_t outputBufferFrames = 0;
    float outputLatencyMs = 0.0f;
    float outputDeviceRate = 0.0f;
    uint8_t outputFlags[2] = {0, 0};
};

}  // namespace player
