#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace visualizer::osd {

// Straight (not premultiplied) alpha, each channel 0..1.
struct OsdColor {
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    float a = 1.0f;
};

inline OsdColor white(float opacity) { return OsdColor{1.0f, 1.0f, 1.0f, opacity}; }

enum class OsdAlign : uint8_t { Left = 0, Centre = 1, Right = 2 };

struct OsdRect {
    float x = 0, y = 0, w = 0, h = 0;
    float radius = 0;
    OsdColor color;
};

// The album art; there is only ever this one picture.
struct OsdImage {
    float x = 0, y = 0, w = 0, h = 0;
    float radius = 0;
    float shadowSize = 0;
    float shadowOpacity = 0;
};

// A soft dark patch behind a block of text, so that white text reads over a light picture:
// black at `opacity` over the box, fading out over `softness` beyond it.
struct OsdBackdrop {
    float x = 0, y = 0, w = 0, h = 0;
    float softness = 0;
    float opacity = 0;
};

struct OsdText {
    std::string text;  // already shortened to fit
    float x = 0;       // anchor per `align`
    float y = 0;       // top of the line
    float size = 0;
    OsdColor color;
    OsdAlign align = OsdAlign::Left;
    bool bold = false;
    // Drawn from a run made at once rather than waiting for the background rasteriser; the
    // elapsed time changes every second and must not flicker.
    bool synchronous = false;
};

struct OsdSeekprint {
    float x = 0, y = 0, w = 0, h = 0;
    std::vector<float> bars;  // empty for a plain bar
    float barFill = 0;
    float progress = 0;
    bool plain = false;
};

// One frame's overlay, in pixels of that frame. Painted backdrops, rects, images, seekprints,
// texts.
struct OsdDrawList {
    float alpha = 1.0f;
    int32_t viewportWidth = 0;
    int32_t viewportHeight = 0;
    std::vector<OsdBackdrop> backdrops;
    std::vector<OsdRect> rects;
    std::vector<OsdImage> images;
    std::vector<OsdText> texts;
    std::vector<OsdSeekprint> seekprints;
};

// Layout constants in logical units; `uiScale` turns them into pixels.
struct OsdLayoutMetrics {
    float wideAspect = 1.3f;
    float tallAspect = 0.85f;
    float miniBelowWidth = 240;
    float miniBelowHeight = 140;
    float barsMinWidth = 320;
    float albumMinHeight = 320;
    float timesMinWidth = 280;
    float marginFraction = 0.05f;
    float marginMax = 48;
    float stackedArtMax = 360;
    float artMin = 64;
    float wideArtWidthFraction = 0.4f;
    float wideArtHeightFraction = 0.92f;
    float wideArtMax = 460;
    float wideTextScale = 0.78f;
    float gapMin = 8;
    float wideGap = 16;
    float stackedGap = 14;
    float barPitch = 4.5f;
    int barsMin = 24;
    int barsMax = 480;
    float barFill = 0.5f;
    float timeGap = 6;
    float plainBarHeight = 5;
    float chipHeight = 76;
    float chipMaxWidth = 320;
    float chipMinWidth = 90;
    float chipMargin = 14;
    float chipPadding = 8;
    float chipTitleSize = 17;
    float chipArtistSize = 14;
    float chipBarHeight = 6;
    float uiScale = 1.0f;
    float titleSize = 28;
    float artistSize = 24;
    float albumSize = 24;
    float timeSize = 14;
    float scaleReference = 360;
    float scaleMin = 0.65f;
    float scaleMax = 1.5f;
};

// Turns a list laid out in logical units into pixels. Opacities, levels, fill, progress and
// the viewport size stay as they are.
void scaleDrawList(OsdDrawList& list, float scale);

}  // namespace visualizer::osd
