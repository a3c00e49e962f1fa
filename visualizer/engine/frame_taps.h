#pragma once

// The debugging taps of a frame, each asked for through an environment variable: a texture
// replaced by an image file at a named frame at one of the frame's fixed points, the checks
// drawn straight into the backbuffer, and the frame after which the motion vectors stop.
//
// Threads: render thread only (it draws through the renderer).

#include <cstdint>
#include <utility>

#include "visualizer/engine/part_log.h"
#include "visualizer/engine/pass_context.h"

namespace visualizer {

class FrameTaps {
public:
    struct Config {
        PartLog log;  // the engine's log; may be empty
    };
    // Where in the frame a texture may be replaced.
    enum class Point {
        FeedbackBeforeWarp,
        AfterMotionVectors,
        WarpTargetBeforeWarp,
        WarpOutputAfterWarp,
        Blur0,
        Blur1,
        Blur2,
        FrameBeforeSwap
    };

    explicit FrameTaps(Config config) : config_(std::move(config)) {}

    // Replaces the point's texture by the image file its variables name when this is the
    // frame they name (logged either way).
    void inject(const PassContext& pass, Point point) const;
    // The KX_DEBUG_BACKBUFFER_* draws into the output.
    static void drawDebugBackbuffer(Renderer& r);
    // False when MILKDROP_DISABLE_MOTION_VECTORS, or ..._AFTER_FRAME before this frame, says so.
    static bool motionVectorsWanted(uint32_t frameCount);

private:
    // Width and height 0: the render size.
    void injectTexture(const PassContext& pass, const char* label, const char* frameVariable,
                       const char* fileVariable, uint32_t texture, uint32_t width,
                       uint32_t height) const;

    Config config_;
};

}  // namespace visualizer
