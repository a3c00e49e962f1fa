#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "visualizer/engine/renderer.h"
#include "visualizer/osd/osd_draw_list.h"
#include "visualizer/osd/text_provider.h"

namespace visualizer::osd {

// The 80-byte block every overlay shape is drawn with.
struct OsdUniforms {
    float viewport[4] = {};  // frame width, height in pixels
    float rect[4] = {};      // left, top, right, bottom in pixels
    float params[4] = {};    // corner radius, overall opacity, edge softness
    float color[4] = {};     // straight alpha
    float flags[4] = {};     // x: 1 to fill from the texture
};
static_assert(sizeof(OsdUniforms) == 80);

// Draws a draw list over the finished frame in frame pixels, source-alpha over.
//
// Threads: ensureResources may run on any thread that may compile shaders while the render
// thread paints (one of them makes the programs, the other sees the result); everything
// else is the render thread's.
class OsdPainter {
public:
    // Time over which a new album picture fades in over the placeholder.
    static constexpr uint64_t kArtFadeMs = 280;

    explicit OsdPainter(TextProvider* textProvider) : textProvider_(textProvider) {}

    // Makes the three programs once; a failure is final.
    bool ensureResources(Renderer& renderer);
    // False when nothing could be drawn (no items, no opacity, no programs).
    bool paint(Renderer& renderer, const OsdDrawList& list, uint64_t nowMs);

    // The album-art texture to show (0: none), set before every paint.
    uint32_t artTexture = 0;

    bool ready() const;
    bool failed() const;

private:
    void drawBackdrop(Renderer& renderer, const OsdBackdrop& backdrop, float alpha, int width,
                      int height);
    void drawRoundedRect(Renderer& renderer, const OsdRect& rect, float alpha, int width,
                         int height);
    void drawImage(Renderer& renderer, const OsdImage& image, float alpha, int width, int height);
    void drawSeekprint(Renderer& renderer, const OsdSeekprint& seek, float alpha, int width,
                       int height);
    void drawText(Renderer& renderer, const OsdText& text, float alpha, int width, int height);
    void drawRoundedQuad(Renderer& renderer, float x, float y, float w, float h, float radius,
                         const OsdColor& color, float alpha, float softness, float pad, int width,
                         int height, uint32_t texture);
    void submit(Renderer& renderer, uint32_t program, const OsdUniforms& block, uint32_t texture,
                bool textured);

    TextProvider* textProvider_;  // not owned
    uint32_t whiteTexture_ = 0;
    std::vector<Vertex> vertices_;
    uint64_t nowMs_ = 0;
    uint32_t lastArtTexture_ = 0;
    uint64_t artChangedAtMs_ = 0;
    mutable std::mutex resourceMutex_;
    bool ready_ = false;
    bool failed_ = false;
    uint32_t roundShader_ = 0;
    uint32_t textShader_ = 0;
    uint32_t barsShader_ = 0;
};

}  // namespace visualizer::osd
