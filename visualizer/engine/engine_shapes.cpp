// Custom shapes, borders and the sprite quad.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {

// Draws the preset's custom shapes and borders as coloured meshes, and works out and draws its
// sprite quad. A shape with an expression context runs its frame code for every instance drawn and
// is read back from its variables; one without comes straight from the preset's record, and both
// meet in ShapeParams. The sprite is split in two: updateSpriteState runs its code and leaves the
// vertices, blend mode and spriteActive in members, and renderSprite draws from them, so the
// update has to come first in a frame. Shapes and sprite take time, bands and q variables from the
// current frame.
int32_t truncInt(double v) {
    // NaN is the one value unequal to itself. It is caught here because both range tests would be
    // false for it and the cast would be undefined.
    if (!(v == v)) return 0;
    // The limits are tested before the cast, since converting an out-of-range double is undefined:
    // 3e9 becomes INT32_MAX, while 4.9 passes through and becomes 4.
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// One instance's drawing parameters, from its variables or the preset's record.
struct ShapeParams {
    float x, y, rad, ang, tex_ang, tex_zoom;
    // Each colour is in the order r, g, b, a, so index 3 is the alpha that the visibility tests
    // read.
    float centre[4], rim[4], border[4];
    int32_t sides, additive, thick, textured;
};

// The initialiser follows the field order of ShapeParams by position, so a field added or moved
// there must be changed here and in fromContext too.
ShapeParams fromRecord(const CustomShapeData& d) {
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

// Reads whatever the slots hold at the time of the call, so it gives an instance's values after
// its frame code has run and before the next instance is seeded.
ShapeParams fromContext(const ShapeContext& s) {
    auto f = [&](ShapeContext::Var v) { return static_cast<float>(*s.slot[v]); };
    auto i = [&](ShapeContext::Var v) { return truncInt(*s.slot[v]); };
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

}  // namespace

// Goes through the shapes in order and draws each instance at once, fill before outline, so later
// shapes and instances land on top of earlier ones.
void MilkDropEngine::renderCustomShapes() {
    Renderer& r = *renderer();
    const FrameVars& f = current.frameVars;
    if (!shapeWarningIssued) {
        int32_t counts[4] = {};
        int64_t total = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const CustomShapeData& d = current.preset.shapes[i];
            // An enabled shape with a count of 0 or less still draws one instance, as in the loop
            // below. The total is 64-bit because four large 32-bit counts could overflow.
            counts[i] = d.enabled ? std::max(1, d.num_inst) : 0;
            total += counts[i];
        }
        if (total >= kMaxShapeInstances + 1) {
            vizLog(2, "[Viz] Warning: %d shape instances (shapes: %d+%d+%d+%d)",
                   static_cast<int>(total), counts[0], counts[1], counts[2], counts[3]);
        }
        shapeWarningIssued = true;
    }
    shapeOutlineVertices.clear();
    const float w = static_cast<float>(renderWidth);
    const float h = static_cast<float>(renderHeight);
    // Height over width, used to shrink horizontal offsets so that shapes stay round: 0.5625 at
    // 1920x1080.
    const float aspect = renderWidth == 0 ? 1.0f : h / w;
    int only = -1;
    // Limits drawing to one shape by index. A negative number draws them all, and text without a
    // number reads as 0, which selects the first shape.
    if (const char* value = std::getenv("MILKDROP_SHAPE_ONLY"); value != nullptr) {
        only = std::atoi(value);
    }
    const float presetTime = current.startTime < 0.0
                                 ? 0.0f
                                 : std::max(0.0f, static_cast<float>(inputs.engineTime) -
                                                      static_cast<float>(current.startTime));
    // The frame variable wins over the preset's stored parameter when its slot exists.
    const bool wrap = f.wrap != nullptr ? *f.wrap > 0.5 : current.preset.params.btexwrap != 0;
    // The largest shape takes 102 vertices and 300 indices: reserved once.
    shapeVertices.reserve(kMaxShapeSides + 2);
    shapeIndices.reserve(3 * kMaxShapeSides);
    shapeOutlineVertices.reserve(kMaxShapeSides + 1);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (only >= 0 && static_cast<int>(i) != only) continue;
        ShapeContext& sc = shapes[i];
        const CustomShapeData& record = current.preset.shapes[i];
        if (!record.enabled) continue;
        const int32_t n = std::max(1, record.num_inst);
        const int32_t step = shapeInstanceStep(record.num_inst, shapeInstanceLimit);
        // The counter is 64-bit so that adding the step near INT32_MAX cannot overflow before the
        // test. With a step of 4 the instances 0, 4, 8 are drawn, and the code still sees those
        // numbers and the full count n.
        for (int64_t k = 0; k < n; k += step) {
            double pre[3] = {};
            // The slots are seeded again for every instance, so what the code did to x, rad or a
            // colour in one instance does not carry into the next. Variables not written here are
            // left as they were.
            if (sc.context) {
                double** v = sc.slot.data();
                *v[ShapeContext::kTime] = presetTime;
                *v[ShapeContext::kFps] = clock_.fps();
                *v[ShapeContext::kFrame] = clock_.frameCount();
                // Relies on the six band slots following kBass in the same order as inputs.bands.
                for (std::size_t b = 0; b < 6; ++b) *v[ShapeContext::kBass + b] = inputs.bands[b];
                *v[ShapeContext::kInstance] = static_cast<double>(k);
                *v[ShapeContext::kNumInst] = n;
                // The q slots of the frame are read through pointers, so they are followed only
                // when the preset has a frame context.
                if (current.frameContext) {
                    for (std::size_t q = 0; q < 32; ++q) *sc.q[q] = *f.q[q];
                }
                // Each instance starts from the t values saved after the init code, not from those
                // the previous instance left.
                for (std::size_t t = 0; t < 8; ++t) *sc.t[t] = sc.tAfterInit[t];
                *v[ShapeContext::kX] = record.x;
                *v[ShapeContext::kY] = record.y;
                *v[ShapeContext::kRad] = record.rad;
                *v[ShapeContext::kAng] = record.ang;
                *v[ShapeContext::kR] = record.r;
                *v[ShapeContext::kG] = record.g;
                *v[ShapeContext::kB] = record.b;
                *v[ShapeContext::kA] = record.a;
                *v[ShapeContext::kR2] = record.r2;
                *v[ShapeContext::kG2] = record.g2;
                *v[ShapeContext::kB2] = record.b2;
                *v[ShapeContext::kA2] = record.a2;
                *v[ShapeContext::kBorderR] = record.border_r;
                *v[ShapeContext::kBorderG] = record.border_g;
                *v[ShapeContext::kBorderB] = record.border_b;
                *v[ShapeContext::kBorderA] = record.border_a;
                *v[ShapeContext::kTexAng] = record.tex_ang;
                *v[ShapeContext::kTexZoom] = record.tex_zoom;
                *v[ShapeContext::kSides] = record.sides;
                *v[ShapeContext::kAdditive] = record.additive;
                *v[ShapeContext::kThick] = record.thickoutline;
                *v[ShapeContext::kTextured] = record.textured;
            }
            const bool tracing = milkdropShouldTraceShape(clock_.frameCount(), static_cast<int>(k));
            if (tracing && sc.context) {
                // Read before the frame code runs, so that the trace line can show these variables
                // before and after it.
                pre[0] = traceSlotOr0(sc.context.get(), "ma");
                pre[1] = traceSlotOr0(sc.context.get(), "mx");
                pre[2] = traceSlotOr0(sc.context.get(), "my");
            }
            if (sc.context) runBlock(sc.aotFrame.get(), sc.context.get(), sc.frameCode);
            ShapeParams sp = sc.context ? fromContext(sc) : fromRecord(record);
            // Kept before quantising, because the outline test below needs the alpha as the preset
            // gave it as well as the quantised one.
            const float rawBorderA = sp.border[3];
            // Called before the next instance overwrites the slots, since traceShape reads them
            // again for itself.
            if (tracing) traceShape(static_cast<int>(i), static_cast<int>(k), presetTime, pre);
            // The arrays decay to pointers into sp, so the quantised values replace the originals
            // there.
            for (float* colour : {sp.centre, sp.rim, sp.border}) {
                for (int c = 0; c < 4; ++c) colour[c] = quantizeWrapped(colour[c]);
            }
            const int32_t sides = std::clamp(sp.sides, kMinShapeSides, kMaxShapeSides);
            // The threshold sits just above 1/255, about 0.0039, so an alpha of one 8-bit step
            // counts as invisible. The instance is dropped, outline included, when fill centre,
            // rim and border are all below it.
            if (sp.centre[3] < 0.004f && sp.rim[3] < 0.004f && sp.border[3] < 0.004f) continue;

            // Shifts the centre by half a pixel, 0.0005 for a width of 1000, and the next line
            // also turns y over, so 0.25 becomes 0.75. A zero size gets no shift, which avoids the
            // division.
            const float cx = sp.x + (renderWidth ? 0.5f / w : 0.0f);
            const float cy = (1.0f - sp.y) + (renderHeight ? 0.5f / h : 0.0f);
            // One centre vertex plus sides + 1 rim vertices; the extra one repeats the first rim
            // position to close the circle.
            shapeVertices.resize(static_cast<std::size_t>(sides + 2));
            shapeVertices[0] =
                Vertex{cx, cy, 0.5f, 0.5f, sp.centre[0], sp.centre[1], sp.centre[2], sp.centre[3]};
            // The floor keeps a zero or negative zoom from dividing by zero or mirroring the
            // texture; such a zoom gives a factor of 1000. A zoom of 2 gives 0.5, so the texture
            // coordinates reach 0.25 from the middle.
            const float invZoom = 1.0f / std::max(0.001f, sp.tex_zoom);
            constexpr float kPi = 3.14159265358979f;
            for (int j = 0; j <= sides; ++j) {
                const float fj = static_cast<float>(j) / static_cast<float>(sides);
                const float s = (fj + fj) * kPi;
                // The eighth of a turn puts the corners of a four-sided shape on the diagonals, so
                // with ang at 0 its edges are level and upright.
                const float posAngle = (s + sp.ang) + kPi / 4.0f;
                const float texAngle = (s + sp.tex_ang) + kPi / 4.0f;
                // The radius is halved, and x is also scaled by the aspect. At 1920x1080 a rad of
                // 0.5 gives 0.25 of the height and about 0.14 of the width, 270 pixels both ways.
                shapeVertices[static_cast<std::size_t>(j + 1)] =
                    Vertex{cx + ((sp.rad * std::cos(posAngle)) * aspect) * 0.5f,
                           cy + (sp.rad * std::sin(posAngle)) * 0.5f,
                           ((0.5f * std::cos(texAngle)) * invZoom) * aspect + 0.5f,
                           (0.5f * std::sin(texAngle)) * invZoom + 0.5f,
                           sp.rim[0],
                           sp.rim[1],
                           sp.rim[2],
                           sp.rim[3]};
            }
            shapeIndices.resize(static_cast<std::size_t>(3 * sides));
            for (int j = 0; j < sides; ++j) {
                // Each triangle joins the centre to two neighbouring rim vertices. With four sides
                // the last is 0, 4, 5, where 5 is the repeated first corner.
                shapeIndices[static_cast<std::size_t>(3 * j)] = 0;
                shapeIndices[static_cast<std::size_t>(3 * j + 1)] = static_cast<uint16_t>(j + 1);
                shapeIndices[static_cast<std::size_t>(3 * j + 2)] = static_cast<uint16_t>(j + 2);
            }
            // A textured shape samples the feedback target, with the address mode taken from the
            // wrap setting; the others use vertex colour alone.
            if (sp.textured != 0) {
                const uint32_t shader = r.getTexturedColorShader();
                r.bindShader(shader);
                r.setUniformTexture(shader, "texMain", targets_.feedback(), 0,
                                    wrap ? TextureAddressMode::Wrap : TextureAddressMode::Clamp);
            } else {
                r.bindShader(r.getSolidColorShader());
            }
            r.setBlendMode(sp.additive != 0 ? BlendMode::Additive : BlendMode::Alpha);
            r.drawMesh(shapeVertices.data(), static_cast<uint32_t>(shapeVertices.size()),
                       shapeIndices.data(), static_cast<uint32_t>(shapeIndices.size()));
            // Both forms of the alpha must pass. Writing the first test as a negation also rejects
            // NaN, for which every comparison is false.
            if (!(rawBorderA > 0.0f) || sp.border[3] <= 0.004f) continue;
            r.bindShader(r.getSolidColorShader());
            // Set again because the fill may have been additive; the additive flag does not reach
            // the outline.
            r.setBlendMode(BlendMode::Alpha);
            shapeOutlineVertices.resize(static_cast<std::size_t>(sides + 1));
            for (int j = 0; j <= sides; ++j) {
                // Takes the rim positions already computed, skipping the centre at index 0, and
                // replaces the colour. The repeated last vertex closes the line.
                Vertex v = shapeVertices[static_cast<std::size_t>(j + 1)];
                v.r = sp.border[0];
                v.g = sp.border[1];
                v.b = sp.border[2];
                v.a = sp.border[3];
                shapeOutlineVertices[static_cast<std::size_t>(j)] = v;
            }
            if (sp.thick == 0) {
                r.drawLineStrip(shapeOutlineVertices.data(),
                                static_cast<uint32_t>(shapeOutlineVertices.size()));
            } else {
                // The last two arguments are the size of one pixel in the shape's coordinates, or
                // 0 when the target has no size.
                strokes_.drawLineStripPasses(
                    r, shapeOutlineVertices.data(), static_cast<int>(shapeOutlineVertices.size()),
                    renderWidth ? 1.0f / w : 0.0f, renderHeight ? 1.0f / h : 0.0f);
            }
        }
    }
}

// Writes one line per traced instance, with the values as they stand after the frame code and
// before quantising and the clamp on sides. Nine significant digits are enough to restore a float
// exactly.
void MilkDropEngine::traceShape(int shape, int instance, float presetTime, const double* pre) {
    const ShapeContext& sc = shapes[static_cast<std::size_t>(shape)];
    const CustomShapeData& record = current.preset.shapes[static_cast<std::size_t>(shape)];
    const ShapeParams p = sc.context ? fromContext(sc) : fromRecord(record);
    const ExpressionContext* c = sc.context.get();
    // The q slots count from 0, so q6 is at index 5.
    const double q6 = sc.context ? *sc.q[5] : 0.0;
    std::string line;
    traceAppendf(line,
                 "portable\t%u\t%d\t%d\t%.9g\t%.9g\tx=%.9g y=%.9g rad=%.9g ang=%.9g sides=%d "
                 "additive=%d textured=%d tex_ang=%.9g tex_zoom=%.9g r=%.9g g=%.9g b=%.9g a=%.9g "
                 "r2=%.9g g2=%.9g b2=%.9g a2=%.9g border_a=%.9g q6=%.9g",
                 clock_.frameCount(), shape, instance, double(presetTime), double(clock_.fps()),
                 double(p.x), double(p.y), double(p.rad), double(p.ang), p.sides,
                 p.additive != 0 ? 1 : 0, p.textured != 0 ? 1 : 0, double(p.tex_ang),
                 double(p.tex_zoom), double(p.centre[0]), double(p.centre[1]), double(p.centre[2]),
                 double(p.centre[3]), double(p.rim[0]), double(p.rim[1]), double(p.rim[2]),
                 double(p.rim[3]), double(p.border[3]), q6);
    traceAppendf(line,
                 " pre_ma=%.9g pre_mx=%.9g pre_my=%.9g ma=%.9g mx=%.9g my=%.9g bass=%.9g "
                 "mid=%.9g treb=%.9g bass_att=%.9g mid_att=%.9g treb_att=%.9g\n",
                 pre[0], pre[1], pre[2], traceSlotOr0(c, "ma"), traceSlotOr0(c, "mx"),
                 traceSlotOr0(c, "my"), inputs.bands[0], inputs.bands[1], inputs.bands[2],
                 inputs.bands[3], inputs.bands[4], inputs.bands[5]);
    milkdropTraceWriteLine(milkdropShapeTraceFile(), line);
}

// Gathers up to two rings into a single mesh and draws them in one call. Each value comes from the
// frame variable if its slot exists, otherwise from the preset's parameters.
void MilkDropEngine::renderBorders() {
    const FrameVars& f = current.frameVars;
    const PresetParams& p = current.preset.params;
    auto get = [](const double* slot, float fallback) {
        return slot != nullptr ? static_cast<float>(*slot) : fallback;
    };
    const float obSize = get(f.ob_size, p.ob_size);
    const float ob[4] = {get(f.ob_r, p.ob_r), get(f.ob_g, p.ob_g), get(f.ob_b, p.ob_b),
                         get(f.ob_a, p.ob_a)};
    const float ibSize = get(f.ib_size, p.ib_size);
    const float ib[4] = {get(f.ib_r, p.ib_r), get(f.ib_g, p.ib_g), get(f.ib_b, p.ib_b),
                         get(f.ib_a, p.ib_a)};
    // A ring needs a positive size and a visible alpha, judged before the colour is quantised.
    const bool outer = obSize > 0.0f && ob[3] > 0.004f;
    const bool inner = ibSize > 0.0f && ib[3] > 0.004f;
    if (!outer && !inner) return;
    // Room for two rings of 16 vertices and 24 indices each.
    Vertex vertices[32];
    uint16_t indices[48];
    int rings = 0;
    auto add = [&](float size, const float* colour, float inset) {
        float q[4];
        for (int c = 0; c < 4; ++c) q[c] = quantizeWrapped(colour[c]);
        // The last argument offsets the indices, so the second ring refers to vertices 16 to 31 of
        // the shared array.
        appendBorderRing(size, inset, q, renderWidth, renderHeight, vertices + 16 * rings,
                         indices + 24 * rings, static_cast<uint16_t>(16 * rings));
        ++rings;
    };
    if (outer) add(obSize, ob, 0.0f);
    // The inner ring starts where the outer one ends, for instance at 0.01 for an outer size of
    // 0.01. If the outer ring is not drawn, the inner one moves out to the edge whatever obSize
    // says.
    if (inner) add(ibSize, ib, outer ? obSize : 0.0f);
    Renderer& r = *renderer();
    r.bindShader(r.getSolidColorShader());
    r.setBlendMode(BlendMode::Alpha);
    r.drawMesh(vertices, static_cast<uint32_t>(16 * rings), indices,
               static_cast<uint32_t>(24 * rings));
    r.setBlendMode(BlendMode::None);
}

// Runs the sprite's frame code and prepares everything renderSprite needs. The active flag is
// cleared first and set again near the end, so each early return leaves the sprite undrawn for
// this frame.
void MilkDropEngine::updateSpriteState() {
    spriteActive = false;
    spriteInvert = false;
    spriteLayer = 1;
    const SpriteData& data = current.preset.sprite;
    if (!sprite.context || sprite.texture == 0 || !data.enabled) return;
    spriteLayer = data.layer;
    double** v = sprite.slot.data();
    const FrameVars& f = current.frameVars;
    using S = SpriteContext;
    *v[S::kTime] = current.startTime < 0.0
                       ? 0.0f
                       : std::max(0.0f, static_cast<float>(inputs.engineTime) -
                                            static_cast<float>(current.startTime));
    *v[S::kFps] = clock_.fps();
    *v[S::kFrame] = clock_.frameCount();
    // Only the clock, bands and q slots are refreshed. Position, size and colour are not seeded
    // again as they are for shapes, so what the code stores there can build up from frame to
    // frame.
    for (std::size_t k = 0; k < 6; ++k) *v[S::kBass + k] = inputs.bands[k];
    if (current.frameContext) {
        for (std::size_t k = 0; k < 32; ++k) *sprite.q[k] = *f.q[k];
    }
    runBlock(nullptr, sprite.context.get(), sprite.frameCode);
    // Tested after the code has run, on every update, so the sprite can return if the code sets
    // the variable back to 0.
    if (*v[S::kDone] != 0.0) return;
    // The record's position, size and rotation are added to the code's values, not used as their
    // starting point.
    const float x = static_cast<float>(*v[S::kX]) + data.x;
    const float y = static_cast<float>(*v[S::kY]) + data.y;
    const float sx = static_cast<float>(*v[S::kSx]) + data.sx;
    const float sy = static_cast<float>(*v[S::kSy]) + data.sy;
    const float cr = static_cast<float>(*v[S::kR]);
    const float cg = static_cast<float>(*v[S::kG]);
    const float cb = static_cast<float>(*v[S::kB]);
    const float ca = static_cast<float>(*v[S::kA]);
    const bool flipx = *v[S::kFlipX] != 0.0;
    const bool flipy = *v[S::kFlipY] != 0.0;
    const double repeatx = *v[S::kRepeatX];
    const double repeaty = *v[S::kRepeatY];
    const SpriteBlend blend = spriteBlendOf(truncInt(*v[S::kBlendMode]));
    spriteBurn = *v[S::kBurn] != 0.0;
    spriteInvert = blend.invert;
    if (ca < 0.004f) return;
    const float rot = static_cast<float>(*v[S::kRot]) + data.rot;
    // Turns with the engine's time, not the preset's, so a spinning sprite need not start at rot.
    // With a speed of 0.5, a time of 10 and a rot of 1 the angle is 6. The sum is done in double
    // to keep precision at large times.
    const float angle = static_cast<float>(static_cast<double>(data.speed) * inputs.engineTime +
                                           static_cast<double>(rot));
    SpriteQuadInputs in;
    in.x = x;
    in.y = y;
    in.sx = sx;
    in.sy = sy;
    in.rgba[0] = cr;
    in.rgba[1] = cg;
    in.rgba[2] = cb;
    in.rgba[3] = ca;
    in.angle = angle;
    in.flipx = flipx;
    in.flipy = flipy;
    in.repeatx = repeatx;
    in.repeaty = repeaty;
    in.blend = blend;
    in.imageWidth = sprite.width;
    in.imageHeight = sprite.height;
    in.targetWidth = renderWidth;
    in.targetHeight = renderHeight;
    // A debugging offset in pixels, passed on to the quad; text without a number reads as 0.
    if (const char* value = std::getenv("MILKDROP_SPRITE_VIEWPORT_OFFSET_PX"); value != nullptr) {
        in.offsetPx = std::strtof(value, nullptr);
    }
    const SpriteQuad quad = spriteQuadOf(in);
    spriteVertices = quad.vertices;
    const auto& corner = quad.corner;
    const auto& uv = quad.uv;
    const auto& colour = quad.colour;
    spriteBlendMode = blend.mode;
    spriteActive = true;
    // The rot field of this line carries the finished angle, with speed and time included.
    if (milkdropTraceEnabled()) {
        std::string line;
        traceAppendf(line,
                     "portable\tsprite\t%u\t%.9g\t%.9g\tx=%.9g y=%.9g sx=%.9g sy=%.9g rot=%.9g "
                     "alpha=%.9g repeatx=%.9g repeaty=%.9g raw_blend=%d blend=%d burn=%d "
                     "layer=%d img_w=%d img_h=%d",
                     clock_.frameCount(), inputs.engineTime, double(clock_.fps()), double(x),
                     double(y), double(sx), double(sy), double(angle), double(ca), repeatx, repeaty,
                     blend.raw, blend.remapped, spriteBurn ? 1 : 0, spriteLayer,
                     static_cast<int>(sprite.width), static_cast<int>(sprite.height));
        // The four corners have their own position and texture coordinates but share one colour.
        for (int c = 0; c < 4; ++c) {
            traceAppendf(line, " v%d=%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g", c,
                         double(corner[c][0]), double(corner[c][1]), double(uv[c][0]),
                         double(uv[c][1]), double(colour[0]), double(colour[1]), double(colour[2]),
                         double(colour[3]));
        }
        line += '\n';
        milkdropTracePrintf("%s", line.c_str());
    }
}

// Draws the quad left by the last updateSpriteState and changes none of that state; the
// environment switches affect just the shader and blend mode chosen here.
void MilkDropEngine::renderSprite() {
    if (!spriteActive) return;
    Renderer& r = *renderer();
    const bool solid = milkdropEnvEnabled("MILKDROP_DEBUG_SPRITE_SOLID");
    // The solid debug shader takes precedence over inversion, and as it is bound without a texture
    // the block below is skipped.
    const uint32_t shader = solid          ? r.getSolidColorShader()
                            : spriteInvert ? r.getInvertedTexturedColorShader()
                                           : r.getTexturedColorShader();
    r.bindShader(shader);
    if (!solid) {
        r.setUniformTexture(shader, "texMain", sprite.texture, 0, TextureAddressMode::Default);
        if (!milkdropEnvEnabled("MILKDROP_DEBUG_SKIP_SPRITE_TEXTURE_DUMP")) {
            dumpMilkDropTextureIfRequested(&r, clock_.frameCount(), "sprite0-texture",
                                           sprite.texture);
        }
    }
    BlendMode mode = spriteBlendMode;
    // If both switches are set, no blending wins over additive.
    if (milkdropEnvEnabled("MILKDROP_DEBUG_SPRITE_BLEND_NONE")) {
        mode = BlendMode::None;
    } else if (milkdropEnvEnabled("MILKDROP_DEBUG_SPRITE_BLEND_ADDITIVE")) {
        mode = BlendMode::Additive;
    }
    r.setBlendMode(mode);
    r.drawMesh(spriteVertices.data(), 6, spriteIndices.data(), 6);
}

}  // namespace visualizer
