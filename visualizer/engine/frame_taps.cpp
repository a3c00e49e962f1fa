/*
 * Lets environment variables alter a frame for debugging: an image replaces a texture's contents,
 * test shapes are drawn into render target 0, or the motion vectors are left out. inject turns a
 * point of the frame into its variable names, texture and size; injectTexture then reads the
 * variables, checks them and uploads the image. The variables are read afresh on each call, so no
 * state is carried from frame to frame.
 */
#include "visualizer/engine/frame_taps.h"

#include <cstdlib>

#include "visualizer/engine/blur_sizes.h"
#include "visualizer/engine/diagnostics.h"
#include "visualizer/presets/image_loader.h"

namespace visualizer {

namespace {

// Being set is enough, whatever the value: even "0" turns a check on.
bool tapEnvSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// Missing or empty variables return silently. Bad frame numbers, unreadable files and wrong sizes
// are logged and leave the texture as it was.
void FrameTaps::injectTexture(const PassContext& pass, const char* label, const char* frameVariable,
                              const char* fileVariable, uint32_t texture, uint32_t width,
                              uint32_t height) const {
    const char* frameText = std::getenv(frameVariable);
    const char* path = std::getenv(fileVariable);
    if (frameText == nullptr || *frameText == '\0' || path == nullptr || *path == '\0') return;
    char* end = nullptr;
    const long frame = std::strtol(frameText, &end, 10);
    // The whole text has to be a number of 0 or more: "12" passes, while "12a", "x" and "-1" are
    // refused. This comes before the frame comparison, so a bad value is logged on each call that
    // reaches it.
    if (end == frameText || *end != '\0' || frame < 0) {
        partLogf(config_.log, 2, "Ignoring %s: invalid %s='%s'", label, frameVariable, frameText);
        return;
    }
    // Tested before loading, so the file is read only on the frame asked for.
    if (frame != static_cast<long>(pass.frameCount)) return;
    ImageData image;
    if (!loadImage(path, image)) {
        partLogf(config_.log, 3, "Failed to inject %s at frame %ld: could not load '%s'", label,
                 frame, path);
        return;
    }
    const uint32_t w = width != 0 ? width : pass.width;
    const uint32_t h = height != 0 ? height : pass.height;
    // The image is not scaled: the upload below describes its pixels as w by h, which holds only
    // if the sizes match exactly.
    if (static_cast<uint32_t>(image.width) != w || static_cast<uint32_t>(image.height) != h) {
        partLogf(config_.log, 3, "Failed to inject %s at frame %ld: '%s' is %dx%d, expected %ux%u",
                 label, frame, path, image.width, image.height, w, h);
        return;
    }
    pass.renderer.updateTexture(texture, image.pixels.data(), w, h);
    partLogf(config_.log, 1, "Injected %s at frame %ld from '%s'", label, frame, path);
}

void FrameTaps::inject(const PassContext& pass, Point point) const {
    struct Row {
        const char* label;
        const char* frameVariable;
        const char* fileVariable;
    };
    // The rows follow the order of Point, whose value is the index into them; a new point needs
    // its row at the same position.
    static constexpr Row kRows[] = {
        {"feedback-before-warp", "MILKDROP_INJECT_FEEDBACK_BEFORE_WARP_FRAME",
         "MILKDROP_INJECT_FEEDBACK_BEFORE_WARP_FILE"},
        {"after-motion-vectors", "MILKDROP_INJECT_AFTER_MOTION_VECTORS_FRAME",
         "MILKDROP_INJECT_AFTER_MOTION_VECTORS_FILE"},
        {"warp-target-before-warp", "MILKDROP_INJECT_WARP_TARGET_BEFORE_WARP_FRAME",
         "MILKDROP_INJECT_WARP_TARGET_BEFORE_WARP_FILE"},
        {"warp-output-after-warp", "MILKDROP_INJECT_WARP_OUTPUT_AFTER_WARP_FRAME",
         "MILKDROP_INJECT_WARP_OUTPUT_AFTER_WARP_FILE"},
        {"blur0-after-blur", "MILKDROP_INJECT_BLUR0_AFTER_BLUR_FRAME",
         "MILKDROP_INJECT_BLUR0_AFTER_BLUR_FILE"},
        {"blur1-after-blur", "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FRAME",
         "MILKDROP_INJECT_BLUR1_AFTER_BLUR_FILE"},
        {"blur2-after-blur", "MILKDROP_INJECT_BLUR2_AFTER_BLUR_FRAME",
         "MILKDROP_INJECT_BLUR2_AFTER_BLUR_FILE"},
        {"frame-before-swap", "MILKDROP_INJECT_FRAME_BEFORE_SWAP_FRAME",
         "MILKDROP_INJECT_FRAME_BEFORE_SWAP_FILE"},
    };
    const Row& row = kRows[static_cast<int>(point)];
    const BlurSizes sizes = blurTextureSizes(pass.width, pass.height);
    // The warp target, warp output and before-swap points keep this texture, and the zero size
    // that stands for the render size.
    uint32_t texture = pass.targets.frame();
    TextureSize size{};
    switch (point) {
        case Point::FeedbackBeforeWarp:
        case Point::AfterMotionVectors:
            texture = pass.targets.feedback();
            break;
        case Point::Blur0:
        case Point::Blur1:
        case Point::Blur2: {
            // Blur0, Blur1 and Blur2 must stay consecutive in Point: Blur1 is 5 and Blur0 is 4,
            // giving level 1.
            const std::size_t level =
                static_cast<std::size_t>(point) - static_cast<std::size_t>(Point::Blur0);
            texture = pass.targets.blur()[level];
            size = sizes.result[level];
            break;
        }
        default:
            break;
    }
    injectTexture(pass, row.label, row.frameVariable, row.fileVariable, texture, size.width,
                  size.height);
}

void FrameTaps::drawDebugBackbuffer(Renderer& r) {
    const Vertex quad[4] = {{0, 0, 0, 0, 1, 0, 0, 1},
                            {1, 0, 0, 0, 1, 0, 0, 1},
                            {0, 1, 0, 0, 1, 0, 0, 1},
                            {1, 1, 0, 0, 1, 0, 0, 1}};
    // The four checks are independent and run in this order, so with several set the later ones
    // draw over the earlier.
    if (tapEnvSet("KX_DEBUG_BACKBUFFER_CLEAR")) {
        r.setRenderTarget(0);
        r.clearRenderTarget(1.0f, 0.0f, 0.0f, 1.0f);
    }
    if (tapEnvSet("KX_DEBUG_BACKBUFFER_QUAD")) {
        // Two triangles, 0-1-2 and 1-3-2, share the edge between corners 1 and 2 to cover the
        // quad.
        static constexpr uint16_t kIndices[6] = {0, 1, 2, 1, 3, 2};
        r.setRenderTarget(0);
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(BlendMode::None);
        r.drawMesh(quad, 4, kIndices, 6);
    }
    if (tapEnvSet("KX_DEBUG_BACKBUFFER_DRAW_ARRAY")) {
        // The same two triangles with their vertices written out, so this draw needs no index
        // buffer, unlike the one above.
        const Vertex list[6] = {quad[0], quad[1], quad[2], quad[1], quad[3], quad[2]};
        r.setRenderTarget(0);
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(BlendMode::None);
        r.drawMesh(list, 6, nullptr, 0);
    }
    if (tapEnvSet("KX_DEBUG_BACKBUFFER_SVVID")) {
        r.setRenderTarget(0);
        r.setBlendMode(BlendMode::None);
        r.drawFullscreenQuad(r.getSolidColorShader());
    }
}

bool FrameTaps::motionVectorsWanted(uint32_t frameCount) {
    if (milkdropEnvEnabled("MILKDROP_DISABLE_MOTION_VECTORS")) return false;
    const char* after = std::getenv("MILKDROP_DISABLE_MOTION_VECTORS_AFTER_FRAME");
    if (after != nullptr && *after != '\0') {
        const long last = std::atol(after);
        // The named frame itself still draws: with 10, frames 0 to 10 keep their vectors and 11
        // onwards lose them. Text that is not a number reads as 0, which leaves frame 0 alone with
        // vectors.
        if (last < static_cast<long>(frameCount)) return false;
    }
    return true;
}

}  // namespace visualizer
