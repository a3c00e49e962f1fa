#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "visualizer/osd/now_playing_model.h"
#include "visualizer/osd/osd_draw_list.h"
#include "visualizer/osd/text_measurer.h"

namespace visualizer::osd {

// The pieces the arrangements are built from, and the pure rules under them.

// The lines under the title are dimmer than it, yet bright enough over their backdrop to
// stand out at three times the luminance of the lightest picture behind.
constexpr float kArtistOpacity = 0.9f;
constexpr float kAlbumOpacity = 0.75f;
constexpr float kTimeOpacity = 0.85f;

// Byte offsets at which code points start; a stray continuation byte counts as its own.
std::vector<size_t> codePointOffsets(const std::string& text);

// The text shortened with a trailing ellipsis so that it measures at most `maxWidth`
// (unchanged when it fits or there is no limit; empty when even the ellipsis is too wide).
std::string fitText(const std::string& text, float size, float maxWidth,
                    const TextMeasurer& measurer);

// Number of level bars for a bar `width` wide.
int levelBarCount(float width, const OsdLayoutMetrics& metrics);

// `levels` resampled to `count` values, both ends aligned.
std::vector<float> resampleLevels(const std::vector<float>& levels, int count);

// "m:ss" with minutes not wrapped into hours.
std::string formatTime(uint32_t ms);

OsdText makeText(const std::string& text, float x, float y, float size, OsdColor color,
                 OsdAlign align, float maxWidth, const TextMeasurer& measurer);

// Lays a backdrop behind the texts of `list` from index `first` on, so that they read over
// any picture: their box (empty texts aside) grown by a share of the largest size, fading out
// beyond. Nothing when they are all empty.
void addBackdrop(OsdDrawList& list, size_t first, const TextMeasurer& measurer);

// Appends the seek bar and, when due, the elapsed and total times. `viewportWidth` is the
// logical width of the frame. Each time text gets a backdrop of its own.
void addSeek(OsdDrawList& list, const NowPlayingSnapshot& snap, bool showSeek, float x, float y,
             float w, float h, int viewportWidth, bool showTimes, float textScale,
             const OsdLayoutMetrics& metrics, const TextMeasurer& measurer);

}  // namespace visualizer::osd
