#pragma once

#include <cstdint>
#include <string>

#include "visualizer/osd/now_playing_model.h"
#include "visualizer/osd/osd_draw_list.h"
#include "visualizer/osd/text_measurer.h"

namespace visualizer::osd {

enum class OsdArchetype : uint8_t { Mini = 0, Tall = 1, Square = 2, Wide = 3 };

OsdArchetype chooseArchetype(int width, int height, const OsdLayoutMetrics& metrics);

// Lays the snapshot out for a frame of `width` × `height` pixels.
OsdDrawList buildLayout(const NowPlayingSnapshot& snap, const OsdSettings& settings, int width,
                        int height, const TextMeasurer& measurer, const OsdLayoutMetrics& metrics);

// The inputs that decide a layout, so that a frame which only moves opacity or progress
// reuses the last list. Level values and font changes are deliberately not part of it.
std::string layoutKey(const NowPlayingSnapshot& snap, const OsdSettings& settings, int width,
                      int height, const OsdLayoutMetrics& metrics);

// Keeps the last list; lays out again only when the key changes. Render thread only.
class OsdLayoutCache {
public:
    // The returned list stays valid until the next call.
    const OsdDrawList& build(const NowPlayingSnapshot& snap, const OsdSettings& settings, int width,
                             int height, const TextMeasurer& measurer,
                             const OsdLayoutMetrics& metrics);

    OsdDrawList list;
    std::string key;
    bool valid = false;
};

}  // namespace visualizer::osd
