/*
 * Resets shape and wave contexts, and switches a native binding to working directly in its own
 * frame. After the switch, the caller's named, q and t pointers lead to frame cells wherever the
 * binding has that variable.
 */
#include "visualizer/presets/custom_contexts.h"

#include <cstring>
#include <string>

namespace visualizer {

void ShapeContext::clear() {
    aotFrame.reset();
    context.reset();
    initCode = -1;
    frameCode = -1;
    slot = {};
    q = {};
    t = {};
    tAfterInit = {};
}

void WaveContext::clear() {
    aotPoint.reset();
    aotFrame.reset();
    pointContext.reset();
    frameContext.reset();
    initCode = frameCode = pointCode = -1;
    frameSlot = {};
    frameQ = {};
    frameT = {};
    pointSlot = {};
    pointQ = {};
    pointT = {};
    tAfterInit = {};
}

void applyDirectFrameRule(AotBinding& binding, double** named, const char* const* names,
                          int namedCount, std::array<double*, 32>& q, std::array<double*, 8>& t) {
    for (int32_t k = 0; k < binding.count; ++k) {
        // Any name starting with "reg" leaves the binding and all pointers untouched.
        if (std::strncmp(binding.varNames[k], "reg", 3) == 0) return;
    }
    binding.direct = true;
    for (int32_t k = 0; k < binding.count; ++k) {
        // Current values are copied before pointers move, so redirected readers see the same
        // numbers.
        binding.frame[static_cast<std::size_t>(k)] = *binding.slots[static_cast<std::size_t>(k)];
    }
    for (int i = 0; i < namedCount; ++i) {
        if (double* cell = binding.cellOf(names[i])) named[i] = cell;
    }
    for (std::size_t i = 0; i < q.size(); ++i) {
        // Names count from 1: q[0] is looked up as "q1", q[31] as "q32". A null result keeps the
        // old pointer.
        if (double* cell = binding.cellOf(("q" + std::to_string(i + 1)).c_str())) q[i] = cell;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (double* cell = binding.cellOf(("t" + std::to_string(i + 1)).c_str())) t[i] = cell;
    }
}

}  // namespace visualizer
