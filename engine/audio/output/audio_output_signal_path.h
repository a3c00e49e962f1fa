#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/core/audio_stage.h"

namespace player {

// One stage of the signal path as the flat interface shows it.
struct SignalStageInfo {
    uint8_t type = 0;  // the stage kind of AudioStage
    uint32_t inputSampleRate = 0;
    uint8_t inputChannels = 0;
    uint8_t inputBits = 0;
    uint8_t inputEncoding = 0;
    uint32_t outputSampleRate = 0;
    uint8_t outputChannels = 0;
    uint8_t outputBits = 0;
    uint8_t outputEncoding = 0;
    std::string label;
    std::string detail;
    bool lossless = false;
    float gainDb = 0.0f;
};

struct SignalPathInfo {
    std::vector<SignalStageInfo> stages;
};

// The stages of the chain, from the source to the output; every link appends its own.
struct AudioStack {
    std::vector<AudioStage> stages;
};

}  // namespace player
