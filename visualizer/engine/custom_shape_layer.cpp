/*
 * Runs the preset's custom shapes and draws each as a fan of triangles with an optional outline.
 * setUp gives each enabled shape an expression context, seeds its variables and runs its init code
 * once. In each frame, render walks the shapes and their instances: runInstance resets the
 * variables, runs the frame code and reads the result back as Params, from which the polygon, the
 * fill and the outline are made. The vertex and index buffers are shared by all instances, so each
 * one must be drawn before the next is built.
 */
#include "visualizer/engine/custom_shape_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/preset_numbers.h"

namespace visualizer {

namespace {

// Turns a zero-based index into the one-based name that preset code uses: "q" with 0 gives q1, and
// with 31 gives q32.
std::string shapeVarName(const char* prefix, std::size_t i) {
    return prefix + std::to_string(i + 1);
}

double shapeNumber(int32_t value) { return static_cast<double>(value); }

}  // namespace

// The list is positional, so its order must stay the same as in the overload below; a swapped pair
// of floats would still compile.
CustomShapeLayer::Params CustomShapeLayer::paramsOf(const CustomShapeData& d) {
    return {d.x,
            d.y,
            d.rad,
            d.ang,
            d.tex_ang,
            d.tex_zoom,
            {d.r, d.g, d.b, d.a},
            {d.r2, d.g2, d.b2, d.a2},
            {d.border_r, d.border_g, d.border_b, d.border_a},
            d.sides,
            d.additive,
            d.thickoutline,
            d.textured};
}

CustomShapeLayer::Params CustomShapeLayer::paramsOf(const ShapeContext& s) {
    auto f = [&](ShapeContext::Var v) { return static_cast<float>(*s.slot[v]); };
    // Preset code can leave any double in a slot, and casting one outside the integer range is
    // undefined, so the whole-number fields go through clampedInt rather than a plain cast.
    auto i = [&](ShapeContext::Var v) { return clampedInt(*s.slot[v], INT32_MIN, INT32_MAX); };
    using S = ShapeContext;
    return {f(S::kX),
            f(S::kY),
            f(S::kRad),
            f(S::kAng),
            f(S::kTexAng),
            f(S::kTexZoom),
            {f(S::kR), f(S::kG), f(S::kB), f(S::kA)},
            {f(S::kR2), f(S::kG2), f(S::kB2), f(S::kA2)},
            {f(S::kBorderR), f(S::kBorderG), f(S::kBorderB), f(S::kBorderA)},
            i(S::kSides),
            i(S::kAdditive),
            i(S::kThick),
            i(S::kTextured)};
}

// The order matters: variables are bound, then given the record's values, and only then does the
// init code run, so it can read and change them. A disabled shape stays cleared and has no
// context. Resetting the warning flag lets each newly set up preset be checked again.
void CustomShapeLayer::setUp(PresetState& state) {
    warningIssued_ = false;
    const eel2_aot_preset_t* row = customElementBlocksOf(state.preset);
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
        ShapeContext& s = shapes_[i];
        s.clear();
        const CustomShapeData& record = state.preset.shapes[i];
        if (!record.enabled) continue;
        // The contexts get the same global memory and variables of the state, while each shape has
        // a context of its own for its named variables.
        s.context =
            ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
        for (int k = 0; k < ShapeContext::kNamed; ++k) {
            s.slot[static_cast<std::size_t>(k)] = s.context->bindVariable(ShapeContext::kNames[k]);
        }
        for (std::size_t k = 0; k < 32; ++k) s.q[k] = s.context->bindVariable(shapeVarName("q", k));
        for (std::size_t k = 0; k < 8; ++k) s.t[k] = s.context->bindVariable(shapeVarName("t", k));
        const std::pair<ShapeContext::Var, double> starts[] = {
            {ShapeContext::kX, record.x},
            {ShapeContext::kY, record.y},
            {ShapeContext::kRad, record.rad},
            {ShapeContext::kAng, record.ang},
            {ShapeContext::kR, record.r},
            {ShapeContext::kG, record.g},
            {ShapeContext::kB, record.b},
            {ShapeContext::kA, record.a},
            {ShapeContext::kR2, record.r2},
            {ShapeContext::kG2, record.g2},
            {ShapeContext::kB2, record.b2},
            {ShapeContext::kA2, record.a2},
            {ShapeContext::kBorderR, record.border_r},
            {ShapeContext::kBorderG, record.border_g},
            {ShapeContext::kBorderB, record.border_b},
            {ShapeContext::kBorderA, record.border_a},
            {ShapeContext::kTexAng, record.tex_ang},
            {ShapeContext::kTexZoom, record.tex_zoom},
            {ShapeContext::kSides, shapeNumber(record.sides)},
            {ShapeContext::kAdditive, shapeNumber(record.additive)},
            {ShapeContext::kThick, shapeNumber(record.thickoutline)},
            {ShapeContext::kTextured, shapeNumber(record.textured)},
            {ShapeContext::kNumInst, shapeNumber(record.num_inst)},
        };
        for (const auto& [var, value] : starts) *s.slot[var] = value;
        if (!record.initCode.empty()) {
            s.initCode = s.context->compile(record.initCode);
            if (s.initCode >= 0) s.context->execute(s.initCode);
        }
        // Taken after the init code, since these are the values t1 to t8 return to before each
        // instance. Without init code they are simply what the slots hold after binding.
        for (std::size_t k = 0; k < 8; ++k) s.tAfterInit[k] = *s.t[k];
        if (!record.perFrameCode.empty()) s.frameCode = s.context->compile(record.perFrameCode);
        // A prebuilt frame function is optional: there may be no row for the preset, or no
        // function for this shape. The frame code is compiled above in either case, and
        // runInstance hands both to the block runner.
        if (row != nullptr && row->exprs[kAotSlotShapeFrame + i].fn != nullptr) {
            s.aotFrame = makeAotBinding(*row, kAotSlotShapeFrame + static_cast<int>(i),
                                        record.perFrameCode, *s.context);
            if (s.aotFrame) {
                applyDirectFrameRule(*s.aotFrame, s.slot.data(), ShapeContext::kNames,
                                     ShapeContext::kNamed, s.q, s.t);
            }
        }
    }
}

void CustomShapeLayer::clear() {
    for (ShapeContext& shape : shapes_) shape.clear();
}

// A disabled shape counts as 0 and an enabled one as at least 1. The sum is 64 bits wide because
// four large counts would not fit in 32. The flag is set even when the total is within the limit,
// so the counting happens once per setUp and not in each frame.
void CustomShapeLayer::warnInstancesOnce(const Preset& preset) {
    if (warningIssued_) return;
    int32_t counts[4] = {};
    int64_t total = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const CustomShapeData& d = preset.shapes[i];
        counts[i] = d.enabled ? std::max(1, d.num_inst) : 0;
        total += counts[i];
    }
    if (total >= kMaxShapeInstances + 1) {
        partLogf(config_.log, 2, "[Viz] Warning: %d shape instances (shapes: %d+%d+%d+%d)",
                 static_cast<int>(total), counts[0], counts[1], counts[2], counts[3]);
    }
    warningIssued_ = true;
}

void CustomShapeLayer::render(Renderer& r, WaveStrokes& strokes, const LayerFrame& frame,
                              uint32_t feedback) {
    // Returning here also skips the shapes' code, so nothing it would have written is updated in
    // this frame.
    if (milkdropEnvEnabled("MILKDROP_DISABLE_CUSTOM_SHAPES")) return;
    const PresetState& state = *frame.state;
    warnInstancesOnce(state.preset);
    outline_.clear();
    Pass pass;
    pass.width = static_cast<float>(frame.width);
    pass.height = static_cast<float>(frame.height);
    // Height over width, used to narrow x so that shapes stay round: 1920 x 1080 gives 0.5625.
    pass.aspect = frame.width == 0 ? 1.0f : pass.height / pass.width;
    // The frame's wrap variable, when bound, overrides the preset's stored setting.
    pass.wrap = state.frameVars.wrap != nullptr ? *state.frameVars.wrap > 0.5
                                                : state.preset.params.btexwrap != 0;
    pass.feedback = feedback;
    int only = -1;
    if (const char* value = std::getenv("MILKDROP_SHAPE_ONLY"); value != nullptr) {
        // The index is zero-based. A negative number draws all the shapes, and text that is not a
        // number becomes 0, which selects the first.
        only = std::atoi(value);
    }
    // The largest shape takes 102 vertices and 300 indices: reserved once.
    vertices_.reserve(kMaxShapeSides + 2);
    indices_.reserve(3 * kMaxShapeSides);
    outline_.reserve(kMaxShapeSides + 1);
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
        if (only >= 0 && static_cast<int>(i) != only) continue;
        const CustomShapeData& record = state.preset.shapes[i];
        if (!record.enabled) continue;
        const int32_t n = std::max(1, record.num_inst);
        // The step thins out the instances. A step of 3 over 10 instances runs 0, 3, 6 and 9, and
        // each still sees its own number and the full count of 10. The code of the instances
        // passed over does not run. The 64-bit counter cannot overflow when the count is close to
        // the 32-bit maximum.
        const int32_t step = shapeInstanceStep(record.num_inst, instanceLimit_);
        for (int64_t k = 0; k < n; k += step) {
            Params sp = runInstance(i, k, n, frame);
            // Kept from before the quantising below, which overwrites the colours in place; the
            // outline test needs both the raw and the quantised alpha.
            const float rawBorderA = sp.border[3];
            for (float* colour : {sp.centre, sp.rim, sp.border}) {
                for (int c = 0; c < 4; ++c) colour[c] = quantizeWrapped(colour[c]);
            }
            // Skips the drawing when centre, rim and border are all practically transparent;
            // 1/255, about 0.0039, is already below the limit. The instance's code has run by now,
            // so its effects on variables remain.
            if (sp.centre[3] < 0.004f && sp.rim[3] < 0.004f && sp.border[3] < 0.004f) continue;
            const int32_t sides = buildPolygon(sp, pass);
            drawFill(r, sp, pass);
            // Written as a negation so that a NaN alpha also means no outline.
            if (!(rawBorderA > 0.0f) || sp.border[3] <= 0.004f) continue;
            drawOutline(r, strokes, sp, sides, pass);
        }
    }
}

// Prepares the inputs, runs the frame code and returns what it left in the slots. Variables that
// are not reset here, such as ones the preset code makes up, carry over from one instance to the
// next. Without a context the stored record is returned unchanged.
CustomShapeLayer::Params CustomShapeLayer::runInstance(std::size_t shape, int64_t instance,
                                                       int32_t count, const LayerFrame& frame) {
    ShapeContext& sc = shapes_[shape];
    const PresetState& state = *frame.state;
    const CustomShapeData& record = state.preset.shapes[shape];
    double pre[3] = {};
    if (sc.context) {
        double** v = sc.slot.data();
        *v[ShapeContext::kTime] = frame.presetTime();
        *v[ShapeContext::kFps] = frame.fps;
        *v[ShapeContext::kFrame] = frame.frameCount;
        // Relies on the six band variables following kBass without a gap, in the order of the
        // bands array: bass, mid, treb and then the three attenuated ones.
        for (std::size_t b = 0; b < 6; ++b) *v[ShapeContext::kBass + b] = frame.inputs->bands[b];
        *v[ShapeContext::kInstance] = static_cast<double>(instance);
        *v[ShapeContext::kNumInst] = count;
        if (state.frameContext) {
            // Copied again for each instance, so a change one instance makes to its q variables
            // does not reach the next.
            for (std::size_t q = 0; q < 32; ++q) *sc.q[q] = *state.frameVars.q[q];
        }
        for (std::size_t t = 0; t < 8; ++t) *sc.t[t] = sc.tAfterInit[t];
        // Every instance starts from the preset's values, whatever the one before it set.
        const Params start = paramsOf(record);
        const std::pair<ShapeContext::Var, double> starts[] = {
            {ShapeContext::kX, start.x},
            {ShapeContext::kY, start.y},
            {ShapeContext::kRad, start.rad},
            {ShapeContext::kAng, start.ang},
            {ShapeContext::kR, start.centre[0]},
            {ShapeContext::kG, start.centre[1]},
            {ShapeContext::kB, start.centre[2]},
            {ShapeContext::kA, start.centre[3]},
            {ShapeContext::kR2, start.rim[0]},
            {ShapeContext::kG2, start.rim[1]},
            {ShapeContext::kB2, start.rim[2]},
            {ShapeContext::kA2, start.rim[3]},
            {ShapeContext::kBorderR, start.border[0]},
            {ShapeContext::kBorderG, start.border[1]},
            {ShapeContext::kBorderB, start.border[2]},
            {ShapeContext::kBorderA, start.border[3]},
            {ShapeContext::kTexAng, start.tex_ang},
            {ShapeContext::kTexZoom, start.tex_zoom},
            {ShapeContext::kSides, shapeNumber(start.sides)},
            {ShapeContext::kAdditive, shapeNumber(start.additive)},
            {ShapeContext::kThick, shapeNumber(start.thick)},
            {ShapeContext::kTextured, shapeNumber(start.textured)},
        };
        for (const auto& [var, value] : starts) *v[var] = value;
    }
    const bool tracing = milkdropShouldTraceShape(frame.frameCount, static_cast<int>(instance));
    if (tracing && sc.context) {
        // Read before the frame code runs, so the trace line can show these three variables before
        // and after it.
        pre[0] = traceSlotOr0(sc.context.get(), "ma");
        pre[1] = traceSlotOr0(sc.context.get(), "mx");
        pre[2] = traceSlotOr0(sc.context.get(), "my");
    }
    if (sc.context) frame.blocks.run(sc.aotFrame.get(), sc.context.get(), sc.frameCode);
    if (tracing) trace(shape, static_cast<int>(instance), frame, pre);
    return sc.context ? paramsOf(sc) : paramsOf(record);
}

// Must be called after the frame code: it reads the slots again and so logs the results before
// their colours are quantised. Both appends build one line, which only the second ends with a
// newline.
void CustomShapeLayer::trace(std::size_t shape, int instance, const LayerFrame& frame,
                             const double* pre) const {
    const ShapeContext& sc = shapes_[shape];
    const CustomShapeData& record = frame.state->preset.shapes[shape];
    const Params p = sc.context ? paramsOf(sc) : paramsOf(record);
    const ExpressionContext* c = sc.context.get();
    const double q6 = sc.context ? *sc.q[5] : 0.0;
    const auto& bands = frame.inputs->bands;
    std::string line;
    traceAppendf(line,
                 "portable\t%u\t%d\t%d\t%.9g\t%.9g\tx=%.9g y=%.9g rad=%.9g ang=%.9g sides=%d "
                 "additive=%d textured=%d tex_ang=%.9g tex_zoom=%.9g r=%.9g g=%.9g b=%.9g a=%.9g "
                 "r2=%.9g g2=%.9g b2=%.9g a2=%.9g border_a=%.9g q6=%.9g",
                 frame.frameCount, static_cast<int>(shape), instance, double(frame.presetTime()),
                 double(frame.fps), double(p.x), double(p.y), double(p.rad), double(p.ang), p.sides,
                 p.additive != 0 ? 1 : 0, p.textured != 0 ? 1 : 0, double(p.tex_ang),
                 double(p.tex_zoom), double(p.centre[0]), double(p.centre[1]), double(p.centre[2]),
                 double(p.centre[3]), double(p.rim[0]), double(p.rim[1]), double(p.rim[2]),
                 double(p.rim[3]), double(p.border[3]), q6);
    traceAppendf(line,
                 " pre_ma=%.9g pre_mx=%.9g pre_my=%.9g ma=%.9g mx=%.9g my=%.9g bass=%.9g "
                 "mid=%.9g treb=%.9g bass_att=%.9g mid_att=%.9g treb_att=%.9g\n",
                 pre[0], pre[1], pre[2], traceSlotOr0(c, "ma"), traceSlotOr0(c, "mx"),
                 traceSlotOr0(c, "my"), bands[0], bands[1], bands[2], bands[3], bands[4], bands[5]);
    milkdropTraceWriteLine(milkdropShapeTraceFile(), line);
}

// Fills the buffers with a fan: vertex 0 is the centre, followed by sides + 1 rim vertices, the
// last of which repeats the first position to close the shape. Returns the clamped number of
// sides, which drawOutline needs to find the rim again.
int32_t CustomShapeLayer::buildPolygon(const Params& sp, const Pass& pass) {
    const int32_t sides = std::clamp(sp.sides, kMinShapeSides, kMaxShapeSides);
    const float cx = sp.x + (pass.width != 0.0f ? 0.5f / pass.width : 0.0f);
    // Preset y points up and the target's y points down, hence the flip. Both centre coordinates
    // are shifted by half a pixel, or not at all when the size is zero.
    const float cy = (1.0f - sp.y) + (pass.height != 0.0f ? 0.5f / pass.height : 0.0f);
    vertices_.resize(static_cast<std::size_t>(sides + 2));
    vertices_[0] =
        Vertex{cx, cy, 0.5f, 0.5f, sp.centre[0], sp.centre[1], sp.centre[2], sp.centre[3]};
    // The lower bound keeps a zero or negative zoom from dividing by zero or mirroring the
    // picture. A zoom of 2 halves the sampled radius from 0.5 to 0.25.
    const float invZoom = 1.0f / std::max(0.001f, sp.tex_zoom);
    const float aspect = pass.aspect;
    constexpr float kShapePi = 3.14159265358979f;
    for (int j = 0; j <= sides; ++j) {
        const float fj = static_cast<float>(j) / static_cast<float>(sides);
        const float s = (fj + fj) * kShapePi;
        // The extra eighth of a turn puts a four-sided shape at angle 0 flat on its side rather
        // than on a corner. In a 1000 x 500 target, a radius of 1 reaches 0.25 of the width and
        // 0.5 of the height, 250 pixels each way.
        const float posAngle = (s + sp.ang) + kShapePi / 4.0f;
        const float texAngle = (s + sp.tex_ang) + kShapePi / 4.0f;
        vertices_[static_cast<std::size_t>(j + 1)] =
            Vertex{cx + ((sp.rad * std::cos(posAngle)) * aspect) * 0.5f,
                   cy + (sp.rad * std::sin(posAngle)) * 0.5f,
                   ((0.5f * std::cos(texAngle)) * invZoom) * aspect + 0.5f,
                   (0.5f * std::sin(texAngle)) * invZoom + 0.5f,
                   sp.rim[0],
                   sp.rim[1],
                   sp.rim[2],
                   sp.rim[3]};
    }
    indices_.resize(static_cast<std::size_t>(3 * sides));
    for (int j = 0; j < sides; ++j) {
        indices_[static_cast<std::size_t>(3 * j)] = 0;
        indices_[static_cast<std::size_t>(3 * j + 1)] = static_cast<uint16_t>(j + 1);
        // For the last triangle this is sides + 1, the repeated rim vertex, so no wrap back to 1
        // is needed.
        indices_[static_cast<std::size_t>(3 * j + 2)] = static_cast<uint16_t>(j + 2);
    }
    return sides;
}

// A textured shape samples the feedback picture, with its address mode taken from the wrap
// setting; others show only the vertex colours, blended from centre to rim. Any nonzero additive
// value selects additive blending.
void CustomShapeLayer::drawFill(Renderer& r, const Params& sp, const Pass& pass) {
    if (sp.textured != 0) {
        const uint32_t shader = r.getTexturedColorShader();
        r.bindShader(shader);
        r.setUniformTexture(shader, "texMain", pass.feedback, 0,
                            pass.wrap ? TextureAddressMode::Wrap : TextureAddressMode::Clamp);
    } else {
        r.bindShader(r.getSolidColorShader());
    }
    r.setBlendMode(sp.additive != 0 ? BlendMode::Additive : BlendMode::Alpha);
    r.drawMesh(vertices_.data(), static_cast<uint32_t>(vertices_.size()), indices_.data(),
               static_cast<uint32_t>(indices_.size()));
}

// Needs the vertices buildPolygon left for the same instance. It copies the rim without the centre
// and recolours it; the repeated last vertex closes the strip.
void CustomShapeLayer::drawOutline(Renderer& r, WaveStrokes& strokes, const Params& sp,
                                   int32_t sides, const Pass& pass) {
    r.bindShader(r.getSolidColorShader());
    // The outline is alpha blended even when the fill was additive, so the mode has to be set
    // again here.
    r.setBlendMode(BlendMode::Alpha);
    outline_.resize(static_cast<std::size_t>(sides + 1));
    for (int j = 0; j <= sides; ++j) {
        Vertex v = vertices_[static_cast<std::size_t>(j + 1)];
        v.r = sp.border[0];
        v.g = sp.border[1];
        v.b = sp.border[2];
        v.a = sp.border[3];
        outline_[static_cast<std::size_t>(j)] = v;
    }
    if (sp.thick == 0) {
        r.drawLineStrip(outline_.data(), static_cast<uint32_t>(outline_.size()));
    } else {
        // A thick outline is drawn in several passes, which need the size of one pixel in target
        // units; a zero size gives 0 rather than a division by zero.
        strokes.drawLineStripPasses(r, outline_.data(), static_cast<int>(outline_.size()),
                                    pass.width != 0.0f ? 1.0f / pass.width : 0.0f,
                                    pass.height != 0.0f ? 1.0f / pass.height : 0.0f);
    }
}

}  // namespace visualizer
