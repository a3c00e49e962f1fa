#pragma once

#include <cstddef>
#include <cstdint>

namespace player {

class SoxrResampler;

// soxr makes its stage buffers over the first blocks a converter is given, which would put
// allocations on the tap's real-time thread. primeWithSilence gives a freshly configured
// stereo converter at least `frames` of silence in runs of `runFrames` (a whole number of the rate
// pair's period where that is short, so that no fraction of a frame is left over) and
// returns how many frames of that silence are still to come out of it. Dropped from the
// front of what the converter gives next, they leave its output with a fresh converter's
// timing. Allocates; call it off the real-time thread.
std::size_t primeWithSilence(SoxrResampler& converter, std::uint32_t inRate, std::uint32_t outRate,
                             std::size_t frames, std::size_t runFrames);

// The silence primeWithSilence gives for at least `frames` at `inRate`: rounded up to a
// whole number of the rate pair's period when that period is at most `frames`.
std::size_t primeFramesFor(std::uint32_t inRate, std::uint32_t outRate, std::size_t frames);

}  // namespace player
