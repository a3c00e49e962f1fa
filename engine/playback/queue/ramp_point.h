#pragma once

namespace player {

// One point of a loudness ramp. In a start ramp `t` is the time in seconds from the
// track's start until the level first reaches `db`; in an end ramp it is the time before
// the track's end from which the level stays below `db`.
struct RampPoint {
    float t = 0.0f;
    float db = 0.0f;
};

}  // namespace player
