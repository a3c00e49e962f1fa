/*
 * Runs the sprite's own code once a frame and turns the resulting variables into a textured quad.
 * setUp loads the image, binds the variables and compiles the code; update feeds in the frame's
 * inputs, runs the code and stores the quad, its blend mode and its flags; render only reads what
 * the last update stored, so update has to come first in a frame. Variables live in the expression
 * context and are reached through bound pointers, which are valid only as long as that context.
 */
#include "visualizer/engine/sprite_layer.h"

#include <cstdlib>
#include <string>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/preset_numbers.h"

namespace visualizer {

namespace {

// Names count from 1 while the array counts from 0: index 0 is q1, index 31 is q32.
std::string spriteQName(std::size_t i) { return "q" + std::to_string(i + 1); }

}  // namespace

void SpriteLayer::setUp(PresetState& state, PresetImages& images) {
    // Clearing first means that each early return below leaves no sprite of the previous preset
    // behind.
    clear();
    const SpriteData& data = state.preset.sprite;
    if (!data.enabled) return;
    partLogf(config_.log, 0, "Sprite: setting up '%s' (blend=%d burn=%d sx=%.2f sy=%.2f)",
             data.name.c_str(), data.blend, data.burn ? 1 : 0, data.sx, data.sy);
    // On failure the context stays null, which is what makes update return early.
    if (!images.loadSprite(data, sprite_.texture, sprite_.width, sprite_.height)) return;
    sprite_.context =
        ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
    // Slots are filled in the order of kNames and read back by Var, so the names and the enum must
    // keep the same order.
    for (int k = 0; k < SpriteContext::kNamed; ++k) {
        sprite_.slot[static_cast<std::size_t>(k)] =
            sprite_.context->bindVariable(SpriteContext::kNames[k]);
    }
    for (std::size_t k = 0; k < 32; ++k) {
        sprite_.q[k] = sprite_.context->bindVariable(spriteQName(k));
    }
    using S = SpriteContext;
    // Written once per set-up, not per frame, so what the code changes carries over and can build
    // up. The preset's own x, y, sx, sy and rot are left out because makeQuad adds them: a start
    // of 0.5 and a data.x of 0.1 give 0.6.
    const std::pair<S::Var, double> starts[] = {{S::kX, 0.5},
                                                {S::kY, 0.5},
                                                {S::kSx, 1.0},
                                                {S::kSy, 1.0},
                                                {S::kRepeatX, 1.0},
                                                {S::kRepeatY, 1.0},
                                                {S::kA, data.alpha},
                                                {S::kR, 1.0},
                                                {S::kG, 1.0},
                                                {S::kB, 1.0},
                                                {S::kBlendMode, static_cast<double>(data.blend)},
                                                {S::kBurn, data.burn ? 1.0 : 0.0}};
    for (const auto& [var, value] : starts) *sprite_.slot[var] = value;
    if (!data.code.empty()) sprite_.frameCode = sprite_.context->compile(data.code);
}

void SpriteLayer::clear() {
    // Replaces context, bound pointers and compiled code together, so no pointer is left into a
    // released context.
    sprite_ = SpriteContext{};
    active_ = false;
}

void SpriteLayer::update(const LayerFrame& frame) {
    // Hidden until the quad is made, so every early return hides the sprite. burn_ may keep an old
    // value, as its readers test active_ first.
    active_ = false;
    invert_ = false;
    layer_ = 1;
    const PresetState& state = *frame.state;
    const SpriteData& data = state.preset.sprite;
    if (!sprite_.context || sprite_.texture == 0 || !data.enabled) return;
    layer_ = data.layer;
    double** v = sprite_.slot.data();
    using S = SpriteContext;
    *v[S::kTime] = frame.presetTime();
    *v[S::kFps] = frame.fps;
    *v[S::kFrame] = frame.frameCount;
    // Relies on the six band variables following kBass in the enum, in the order of the bands
    // array.
    for (std::size_t k = 0; k < 6; ++k) *v[S::kBass + k] = frame.inputs->bands[k];
    if (state.frameContext) {
        // Overwrites whatever the sprite's code left in its own q variables last frame.
        for (std::size_t k = 0; k < 32; ++k) *sprite_.q[k] = *state.frameVars.q[k];
    }
    frame.blocks.run(nullptr, sprite_.context.get(), sprite_.frameCode);
    // Nothing here resets done: once set, it hides the sprite until the code itself sets it back
    // to 0. The code still runs on those frames.
    if (*v[S::kDone] != 0.0) return;
    active_ = makeQuad(data, frame);
}

bool SpriteLayer::makeQuad(const SpriteData& data, const LayerFrame& frame) {
    double** v = sprite_.slot.data();
    using S = SpriteContext;
    SpriteQuadInputs in;
    in.x = static_cast<float>(*v[S::kX]) + data.x;
    in.y = static_cast<float>(*v[S::kY]) + data.y;
    in.sx = static_cast<float>(*v[S::kSx]) + data.sx;
    in.sy = static_cast<float>(*v[S::kSy]) + data.sy;
    in.rgba[0] = static_cast<float>(*v[S::kR]);
    in.rgba[1] = static_cast<float>(*v[S::kG]);
    in.rgba[2] = static_cast<float>(*v[S::kB]);
    in.rgba[3] = static_cast<float>(*v[S::kA]);
    in.flipx = *v[S::kFlipX] != 0.0;
    in.flipy = *v[S::kFlipY] != 0.0;
    in.repeatx = *v[S::kRepeatX];
    in.repeaty = *v[S::kRepeatY];
    // The variable is a double the code may set to anything, and converting one outside the int
    // range is undefined, hence the clamp.
    in.blend = spriteBlendOf(clampedInt(*v[S::kBlendMode], INT32_MIN, INT32_MAX));
    burn_ = *v[S::kBurn] != 0.0;
    invert_ = in.blend.invert;
    // Negative alpha hides the sprite as well. Returning here leaves the old vertices in place,
    // which render does not draw while active_ is false.
    if (in.rgba[3] < 0.004f) return false;
    const float rot = static_cast<float>(*v[S::kRot]) + data.rot;
    // Turns with the engine's time, not the preset time the code sees. A speed of 0.5 at 10
    // seconds with rot 0.25 gives 5.25. The sum is done in double, so a long run loses precision
    // only in the final narrowing.
    in.angle = static_cast<float>(static_cast<double>(data.speed) * frame.inputs->engineTime +
                                  static_cast<double>(rot));
    in.imageWidth = sprite_.width;
    in.imageHeight = sprite_.height;
    in.targetWidth = frame.width;
    in.targetHeight = frame.height;
    if (const char* value = std::getenv("MILKDROP_SPRITE_VIEWPORT_OFFSET_PX"); value != nullptr) {
        // Text that is not a number reads as 0; without the variable the offset keeps its default.
        in.offsetPx = std::strtof(value, nullptr);
    }
    const SpriteQuad quad = spriteQuadOf(in);
    vertices_ = quad.vertices;
    blendMode_ = in.blend.mode;
    if (milkdropTraceEnabled()) trace(frame, quad, in);
    return true;
}

void SpriteLayer::trace(const LayerFrame& frame, const SpriteQuad& quad,
                        const SpriteQuadInputs& in) const {
    // The whole record is gathered first and printed in one call. A frame on which the sprite
    // hides writes none.
    std::string line;
    traceAppendf(line,
                 "portable\tsprite\t%u\t%.9g\t%.9g\tx=%.9g y=%.9g sx=%.9g sy=%.9g rot=%.9g "
                 "alpha=%.9g repeatx=%.9g repeaty=%.9g raw_blend=%d blend=%d burn=%d "
                 "layer=%d img_w=%d img_h=%d",
                 frame.frameCount, frame.inputs->engineTime, double(frame.fps), double(in.x),
                 double(in.y), double(in.sx), double(in.sy), double(in.angle), double(in.rgba[3]),
                 in.repeatx, in.repeaty, in.blend.raw, in.blend.remapped, burn_ ? 1 : 0, layer_,
                 static_cast<int>(sprite_.width), static_cast<int>(sprite_.height));
    for (int c = 0; c < 4; ++c) {
        traceAppendf(line, " v%d=%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g", c,
                     double(quad.corner[c][0]), double(quad.corner[c][1]), double(quad.uv[c][0]),
                     double(quad.uv[c][1]), double(quad.colour[0]), double(quad.colour[1]),
                     double(quad.colour[2]), double(quad.colour[3]));
    }
    line += '\n';
    milkdropTracePrintf("%s", line.c_str());
}

// Changes no member, so one update can serve two calls in a frame: a burnt-in sprite on layer 0 is
// drawn into the frame and again over the output.
void SpriteLayer::render(Renderer& r, uint32_t frameCount) const {
    if (!active_) return;
    const bool solid = milkdropEnvEnabled("MILKDROP_DEBUG_SPRITE_SOLID");
    // The solid debug shader wins over inversion, and as it takes no texture, the binding and the
    // dump below are skipped with it.
    const uint32_t shader = solid     ? r.getSolidColorShader()
                            : invert_ ? r.getInvertedTexturedColorShader()
                                      : r.getTexturedColorShader();
    r.bindShader(shader);
    if (!solid) {
        r.setUniformTexture(shader, "texMain", sprite_.texture, 0, TextureAddressMode::Default);
        if (!milkdropEnvEnabled("MILKDROP_DEBUG_SKIP_SPRITE_TEXTURE_DUMP")) {
            dumpMilkDropTextureIfRequested(&r, frameCount, "sprite0-texture", sprite_.texture);
        }
    }
    BlendMode mode = blendMode_;
    // If both debug overrides are set, None wins over Additive.
    if (milkdropEnvEnabled("MILKDROP_DEBUG_SPRITE_BLEND_NONE")) {
        mode = BlendMode::None;
    } else if (milkdropEnvEnabled("MILKDROP_DEBUG_SPRITE_BLEND_ADDITIVE")) {
        mode = BlendMode::Additive;
    }
    r.setBlendMode(mode);
    // The two triangles share no vertices, so the indices simply run from 0 to 5.
    r.drawMesh(vertices_.data(), 6, kIndices.data(), 6);
}

}  // namespace visualizer
