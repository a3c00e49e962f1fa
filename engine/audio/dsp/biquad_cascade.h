#pragma once

#include <cstddef>

namespace player {

// The equaliser's stereo filter: a cascade of second-order sections (transposed direct
// form II in double precision) over interleaved stereo floats, the same arithmetic as one
// channel at a time and the same results to the last bit.
//
// The sections run as a pipeline, section i one frame behind section i - 1: within a step
// none waits for another, since each filters what the one before it gave in the step
// before, and the recursion of one section from frame to frame is the only chain through
// the steps. The first steps, while the pipeline fills, and the last, while it empties,
// change a section's state only where it holds a frame of the block.
//
// Pure functions of their arguments; any thread.

// How the lanes are held: one section's left and right in a pair of doubles (any machine),
// or two sections in four doubles (x86-64 with AVX2, chosen at run time).
enum class CascadeKernel { Pairs, Quads };

bool cascadeKernelAvailable(CascadeKernel kernel);
// The fastest kernel this processor runs.
CascadeKernel bestCascadeKernel();

struct CascadeSections {
    static constexpr size_t kMaxSections = 10;
    static constexpr size_t kStateChannels = 8;
    // The sections to run, in order: indices into the arrays below, at most kMaxSections.
    const size_t* order = nullptr;
    size_t count = 0;
    const double* b0 = nullptr;  // each indexed by section
    const double* b1 = nullptr;
    const double* b2 = nullptr;
    const double* a1 = nullptr;
    const double* a2 = nullptr;
    // Each section's state (z1, z2) for its channels; channels 0 and 1 are filtered.
    double (*z1)[kStateChannels] = nullptr;
    double (*z2)[kStateChannels] = nullptr;
};

// Filters `frames` interleaved stereo frames in place. The kernel must be available.
void filterStereoCascade(CascadeKernel kernel, const CascadeSections& sections, float* samples,
                         size_t frames) noexcept;

}  // namespace player
