#pragma once

#include <cstdint>

namespace player {

// Where one channel of the analysed audio goes in the loudness measurement.
enum class LoudnessChannel : std::uint8_t {
    Unused,
    Left,
    Right,
    Center,
    LeftSurround,
    RightSurround
};

// The channel a codec reports at one position, reduced to the speakers the measurement
// weighs; everything else (the low-frequency channel included) is Other.
enum class SpeakerPosition : std::uint8_t {
    Unknown,
    FrontLeft,
    FrontRight,
    FrontCenter,
    BackLeft,
    BackRight,
    Other,
};

// The measurement channel of position `index`: the named speakers go to their own channel;
// any other speaker, and a position the codec reports nothing for, takes its position's
// default (0 left, 1 right, 2 centre, 3 unused, 4 and 5 the surrounds, 6 on unused).
LoudnessChannel loudnessChannelFor(SpeakerPosition speaker, int index);

}  // namespace player
