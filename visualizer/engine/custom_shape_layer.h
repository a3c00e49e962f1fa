#pragma once

// The preset's four custom shapes: filled polygons, flat or textured with the last frame,
// each drawn as many times as the preset has instances (strided down to a limit), with an
// outline when its border shows. Holds each shape's expression context (built on the
// preset's memory), the instance warning's state and the polygon scratch, kept across frames
// so that steady frames do not allocate.
//
// Threads: render thread only (it draws through the renderer and runs the preset's code).

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "visualizer/engine/layer_frame.h"
#include "visualizer/engine/part_log.h"
#include "visualizer/engine/renderer.h"
#include "visualizer/engine/wave_strokes.h"
#include "visualizer/presets/custom_contexts.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

class CustomShapeLayer {
public:
    struct Config {
        PartLog log;  // the instance warning
    };

    explicit CustomShapeLayer(Config config) : config_(std::move(config)) {}

    // The contexts for the shapes of the state (which must outlive them until clear): the
    // starting values, the init code run once, the per-frame code and its native form.
    void setUp(PresetState& state);
    // Releases the contexts (before the memory they were built on).
    void clear();
    // The most instances of one shape drawn a frame (0: no limit but kMaxShapeInstances).
    void setInstanceLimit(int32_t limit) noexcept { instanceLimit_ = limit > 0 ? limit : 0; }
    // Runs each instance's code and draws it into the bound target; `feedback` is the last
    // frame's picture the textured shapes show. Nothing with MILKDROP_DISABLE_CUSTOM_SHAPES set.
    void render(Renderer& r, WaveStrokes& strokes, const LayerFrame& frame, uint32_t feedback);

private:
    friend class CustomShapeLayerTestView;

    // One instance's drawing parameters, from its variables or the preset's record.
    struct Params {
        float x, y, rad, ang, tex_ang, tex_zoom;
        float centre[4], rim[4], border[4];
        int32_t sides, additive, thick, textured;
    };
    // How every instance of this frame is drawn.
    struct Pass {
        float width = 0.0f, height = 0.0f;
        float aspect = 1.0f;
        bool wrap = false;
        uint32_t feedback = 0;
    };

    // Logs once per preset when its shapes ask for more instances than are drawn.
    void warnInstancesOnce(const Preset& preset);
    // Sets the instance's inputs and starting values, runs its code and returns what it
    // drew with (the record's values for a shape without a context).
    Params runInstance(std::size_t shape, int64_t instance, int32_t count, const LayerFrame& frame);
    void trace(std::size_t shape, int instance, const LayerFrame& frame, const double* pre) const;
    // The fan of the polygon into the scratch; returns its side count.
    int32_t buildPolygon(const Params& p, const Pass& pass);
    void drawFill(Renderer& r, const Params& p, const Pass& pass);
    void drawOutline(Renderer& r, WaveStrokes& strokes, const Params& p, int32_t sides,
                     const Pass& pass);

    static Params paramsOf(const CustomShapeData& d);
    static Params paramsOf(const ShapeContext& s);

    Config config_;
    std::array<ShapeContext, 4> shapes_;
    int32_t instanceLimit_ = 0;
    // Set once the instance warning of the preset on screen has been considered.
    bool warningIssued_ = false;
    std::vector<Vertex> vertices_;
    std::vector<uint16_t> indices_;
    std::vector<Vertex> outline_;
};

}  // namespace visualizer
