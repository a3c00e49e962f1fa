/*
 * Gives each tap its own float copy of the double mix, one after another, through a single
 * preallocated buffer; a paused mix sends the visualizer zeros the same way.
 */
#include "engine/audio/mixer/mixer_taps.h"

#include <algorithm>

namespace player {

void MixerTaps::feed(const double* mix, size_t samples, FrameCursor at, uint64_t frames) {
    if (suspended_.load()) return;
    // A block longer than the buffer is cut short: the buffer never grows on the fill thread.
    const size_t w = std::min(samples, buffer_.size());
    const float vizGain = visualizerGain_.load();
    if (visualizer_) {
        for (size_t k = 0; k < w; ++k) buffer_[k] = static_cast<float>(mix[k] * vizGain);
        visualizer_.call(buffer_.data(), w);
    }
    if (network_) {
        // Converted afresh, as the visualizer's pass left its gain in the buffer.
        for (size_t k = 0; k < w; ++k) buffer_[k] = static_cast<float>(mix[k]);
        network_.call(buffer_.data(), w);
    }
    if (positioned_) {
        for (size_t k = 0; k < w; ++k) buffer_[k] = static_cast<float>(mix[k]);
        positioned_.call(buffer_.data(), w, at, frames);
    }
}

void MixerTaps::feedVisualizerSilence(size_t samples) {
    if (suspended_.load()) return;
    const size_t n = std::min(samples, buffer_.size());
    std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    visualizer_.call(buffer_.data(), n);
}

}  // namespace player
