#pragma once

#include <cstdint>

#include "engine/audio/core/audio_stage.h"

namespace player {

// The channel layout declared to the output device.
enum class ChannelLayout : uint8_t {
    Unknown = 0,
    Mono = 1,
    Stereo = 2,
    Quad = 3,
    Surround51 = 4,  // L R C LFE Ls Rs
    Surround71 = 5,  // L R C LFE Ls Rs Lc Rc
    Discrete = 6,    // 3, 5, 7 or more than 8 channels: nothing is declared
};

// The one table from channel count to layout, shared by the session, the back ends and
// the output stage.
constexpr ChannelLayout channelLayoutForChannels(uint32_t channels) {
    return static_cast<ChannelLayout>(channelLayoutCode(channels));
}

// "Mono", "Stereo", "Quad", "5.1", "7.1"; empty for the layouts that declare nothing.
constexpr const char* channelLayoutName(ChannelLayout layout) {
    switch (layout) {
        case ChannelLayout::Mono:
            return "Mono";
        case ChannelLayout::Stereo:
            return "Stereo";
        case ChannelLayout::Quad:
            return "Quad";
        case ChannelLayout::Surround51:
            return "5.1";
        case ChannelLayout::Surround71:
            return "7.1";
        default:
            return "";
    }
}

constexpr bool channelLayoutIsDeclared(ChannelLayout layout) {
    return layout >= ChannelLayout::Mono && layout <= ChannelLayout::Surround71;
}

}  // namespace player
