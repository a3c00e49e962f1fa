/*
 * Assigns a channel its place in the loudness measurement in two steps: a speaker with a place of
 * its own decides at once, and otherwise the position does.
 */
#include "engine/analysis/analysis_channel_map.h"

namespace player {

LoudnessChannel loudnessChannelFor(SpeakerPosition speaker, int index) {
    switch (speaker) {
        case SpeakerPosition::FrontLeft:
            return LoudnessChannel::Left;
        case SpeakerPosition::FrontRight:
            return LoudnessChannel::Right;
        case SpeakerPosition::FrontCenter:
            return LoudnessChannel::Center;
        case SpeakerPosition::BackLeft:
            return LoudnessChannel::LeftSurround;
        case SpeakerPosition::BackRight:
            return LoudnessChannel::RightSurround;
        // Falls through to the table by position: Other at index 3 ends as Unused, Unknown at
        // index 4 as LeftSurround.
        case SpeakerPosition::Unknown:
        case SpeakerPosition::Other:
            break;
    }
    switch (index) {
        case 0:
            return LoudnessChannel::Left;
        case 1:
            return LoudnessChannel::Right;
        case 2:
            return LoudnessChannel::Center;
        case 4:
            return LoudnessChannel::LeftSurround;
        case 5:
            return LoudnessChannel::RightSurround;
        default:
            return LoudnessChannel::Unused;
    }
}

}  // namespace player
