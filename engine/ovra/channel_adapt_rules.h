#pragma once

#include <cstddef>

namespace ovra {

// The mixer's channel rule (the same its resampling stage uses): output channel c plays
// input channel c where the input has it, else input channel 0. So stereo into mono keeps
// the left channel, mono into stereo plays on both, and a surround stream keeps its front
// pair on a stereo output.
constexpr size_t source_channel_for(size_t outChannel, size_t inChannels) {
    return outChannel < inChannels ? outChannel : 0;
}

}  // namespace ovra
