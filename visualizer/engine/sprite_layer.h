#pragma once

// The preset's sprite: an image from the sprite folder, moved, scaled, turned and coloured
// by its own per-frame code, burnt into the frame (and so into the next frame's warp) or
// drawn over the output. Holds the sprite's expression context (built on the preset's
// memory), the image's texture (the engine's image cache owns it) and this frame's quad.
//
// Threads: render thread only (it draws through the renderer and runs the preset's code).

#include <array>
#include <cstdint>
#include <utility>

#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/layer_frame.h"
#include "visualizer/engine/part_log.h"
#include "visualizer/engine/preset_images.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/presets/custom_contexts.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class SpriteLayer {
public:
    struct Config {
        PartLog log;  // the set-up line
    };

    explicit SpriteLayer(Config config) : config_(std::move(config)) {}

    // The context for the sprite of the state (which must outlive it until clear), its
    // image from `images`; nothing when the preset has no sprite or its image is missing.
    void setUp(PresetState& state, PresetImages& images);
    // Releases the context (before the memory it was built on) and hides the sprite.
    void clear();
    // Runs the sprite's code and makes this frame's quad; the sprite hides for the frame
    // when its code sets `done` or its alpha is about 0.
    void update(const LayerFrame& frame);
    // This frame's sprite goes into the frame texture (before the composite)...
    bool burnsIntoFrame() const noexcept { return active_ && burn_; }
    // ...and over the output (after it): when not burnt in, or on layer 0 as well.
    bool showsOverOutput() const noexcept { return active_ && (!burn_ || layer_ == 0); }
    // Draws this frame's quad into the bound target (nothing when hidden).
    void render(Renderer& r, uint32_t frameCount) const;

private:
    friend class SpriteLayerTestView;

    // The quad from the sprite's variables after its code ran; false when it hides.
    bool makeQuad(const SpriteData& data, const LayerFrame& frame);
    void trace(const LayerFrame& frame, const SpriteQuad& quad, const SpriteQuadInputs& in) const;

    static constexpr std::array<uint16_t, 6> kIndices{0, 1, 2, 3, 4, 5};

    Config config_;
    SpriteContext sprite_;
    // This frame's sprite, from update.
    bool active_ = false;
    bool burn_ = false;
    bool invert_ = false;
    int32_t layer_ = 1;
    std::array<Vertex, 6> vertices_{};
    BlendMode blendMode_ = BlendMode::Alpha;
};

}  // namespace visualizer
