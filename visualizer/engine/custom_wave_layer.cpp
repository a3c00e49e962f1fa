/*
 * Turns audio samples into coloured points by running a preset's wave code, then draws them as
 * dots or lines. setUp must come first: it binds the variables and compiles the code that render
 * later runs through cached pointers. In render, each wave passes through runFrameBlock, which
 * yields a Style, then sampleChannels, then runPointBlocks, which fills points_, and finally draw.
 * The waves share points_, so one is finished before the next begins. Environment variables switch
 * tracing and alternative drawing paths on or off.
 */
#include "visualizer/engine/custom_wave_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/preset_numbers.h"
#include "visualizer/engine/wave_primitives.h"

namespace visualizer {

namespace {

// The index is zero-based and the name one-based: prefix "q" with 0 gives "q1", with 31 gives
// "q32".
std::string waveVarName(const char* prefix, std::size_t i) {
    return prefix + std::to_string(i + 1);
}

double waveNumber(int32_t value) { return static_cast<double>(value); }

// The bounds span the whole int32_t range because a plain cast of a double outside it is undefined
// behaviour, and preset code can leave any number in a variable.
int32_t waveInt(double value) { return clampedInt(value, INT32_MIN, INT32_MAX); }

// Unset or any text but exactly "0".
bool envNotZero(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || std::strcmp(value, "0") != 0;
}

// Gathers everything in one pass and appends a single tab-separated line. With no finite point the
// minima stay at +infinity, the maxima at -infinity and both indices at -1.
void appendWaveStats(std::string& out, unsigned frame, int wave, const char* label, const Vertex* v,
                     int count) {
    float minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
    int minyI = -1, maxyI = -1, out01 = 0, nonfinite = 0;
    float maxstep = 0.0f;
    for (int i = 0; i < count; ++i) {
        const bool finite = std::isfinite(v[i].x) && std::isfinite(v[i].y);
        // Non-finite points are counted and then left out of the bounds, the out-of-range count
        // and the step length, so one NaN does not hide the rest.
        if (!finite) {
            ++nonfinite;
            continue;
        }
        minx = std::min(minx, v[i].x);
        maxx = std::max(maxx, v[i].x);
        // The index test accepts the first finite point; after that the strict comparison keeps
        // the earliest index when several points share the minimum.
        if (minyI < 0 || v[i].y < miny) {
            miny = v[i].y;
            minyI = i;
        }
        if (maxyI < 0 || v[i].y > maxy) {
            maxy = v[i].y;
            maxyI = i;
        }
        // Points exactly on 0 or 1 count as inside.
        if (v[i].x < 0 || v[i].x > 1 || v[i].y < 0 || v[i].y > 1) ++out01;
        // A step is measured only between direct neighbours that are both finite; a gap left by a
        // non-finite point is not bridged.
        if (i > 0 && std::isfinite(v[i - 1].x) && std::isfinite(v[i - 1].y)) {
            maxstep = std::max(maxstep, std::hypot(v[i].x - v[i - 1].x, v[i].y - v[i - 1].y));
        }
    }
    // An index of -1 means no finite point was found, so 0 is reported instead of reading before
    // the array.
    auto lum = [&](int i) { return i < 0 ? 0.0 : double((v[i].r + v[i].g + v[i].b) / 3.0f); };
    auto alpha = [&](int i) { return i < 0 ? 0.0 : double(v[i].a); };
    traceAppendf(out,
                 "portable_stats\t%u\t%d\t%s\tcount=%d minx=%.9g maxx=%.9g miny=%.9g maxy=%.9g "
                 "miny_i=%d miny_a=%.9g miny_lum=%.9g maxy_i=%d maxy_a=%.9g maxy_lum=%.9g "
                 "out01=%d nonfinite=%d maxstep=%.9g\n",
                 frame, wave, label, count, double(minx), double(maxx), double(miny), double(maxy),
                 minyI, alpha(minyI), lum(minyI), maxyI, alpha(maxyI), lum(maxyI), out01, nonfinite,
                 double(maxstep));
}

}  // namespace

// Rebuilds all wave slots from the state. A slot is cleared before its enabled flag is checked, so
// a disabled wave keeps nothing from an earlier preset. The order inside matters: variables are
// bound first, starting values written next, then the init code runs, and its t results are saved
// before any per-frame code can change them.
void CustomWaveLayer::setUp(PresetState& state) {
    const eel2_aot_preset_t* row = customElementBlocksOf(state.preset);
    for (std::size_t i = 0; i < waves_.size(); ++i) {
        WaveContext& w = waves_[i];
        w.clear();
        const CustomWaveData& record = state.preset.waves[i];
        if (!record.enabled) continue;
        // Both contexts are created on the same global memory and variables of the preset, but
        // each binds its own set of names; runPointBlocks copies values from the frame side to the
        // point side.
        w.frameContext =
            ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
        w.pointContext =
            ExpressionContext::create(state.globalMemory.get(), state.globalVariables.get());
        for (int k = 0; k < WaveContext::kFrameNamed; ++k) {
            // The returned pointers are kept, so the per-frame and per-point paths read and write
            // variables without looking names up again.
            w.frameSlot[static_cast<std::size_t>(k)] =
                w.frameContext->bindVariable(WaveContext::kFrameNames[k]);
        }
        for (std::size_t k = 0; k < 32; ++k) {
            w.frameQ[k] = w.frameContext->bindVariable(waveVarName("q", k));
        }
        for (std::size_t k = 0; k < 8; ++k) {
            w.frameT[k] = w.frameContext->bindVariable(waveVarName("t", k));
        }
        // Point slots take their names from the same table as frame slots, so one Var index means
        // the same name in both contexts. The slot copy in runPointBlocks depends on that.
        for (int k = 0; k < WaveContext::kPointNamed; ++k) {
            w.pointSlot[static_cast<std::size_t>(k)] =
                w.pointContext->bindVariable(WaveContext::kFrameNames[k]);
        }
        for (std::size_t k = 0; k < 32; ++k) {
            w.pointQ[k] = w.pointContext->bindVariable(waveVarName("q", k));
        }
        for (std::size_t k = 0; k < 8; ++k) {
            w.pointT[k] = w.pointContext->bindVariable(waveVarName("t", k));
        }
        // Written before the init code so that it can read them. What the init code assigns to
        // these variables does not reach the per-frame code, since runFrameBlock writes the
        // record's values again.
        const std::pair<WaveContext::Var, double> starts[] = {
            {WaveContext::kSamples, waveNumber(record.samples)},
            {WaveContext::kUseDots, waveNumber(record.busedots)},
            {WaveContext::kDrawThick, waveNumber(record.bdrawthick)},
            {WaveContext::kAdditive, waveNumber(record.badditive)},
            {WaveContext::kSpectrum, waveNumber(record.bspectrum)},
            {WaveContext::kSep, waveNumber(record.sep)},
            {WaveContext::kScaling, record.scaling},
            {WaveContext::kSmoothing, record.smoothing},
            {WaveContext::kR, record.r},
            {WaveContext::kG, record.g},
            {WaveContext::kB, record.b},
            {WaveContext::kA, record.a},
        };
        for (const auto& [var, value] : starts) *w.frameSlot[var] = value;
        if (!record.initCode.empty()) {
            w.initCode = w.frameContext->compile(record.initCode);
            // A negative handle means the compile failed, and the wave carries on without its init
            // code.
            if (w.initCode >= 0) w.frameContext->execute(w.initCode);
        }
        // Saved even when there is no init code, because runFrameBlock restores t1 to t8 from here
        // every frame.
        for (std::size_t k = 0; k < 8; ++k) w.tAfterInit[k] = *w.frameT[k];
        if (!record.perFrameCode.empty()) {
            w.frameCode = w.frameContext->compile(record.perFrameCode);
        }
        if (!record.perPointCode.empty()) {
            w.pointCode = w.pointContext->compile(record.perPointCode);
            // The number logged is zero-based, so the first wave appears as CustomWave0. The wave
            // stays set up after the error.
            if (w.pointCode == -1) {
                partLogf(config_.log, 3, "[CustomWave%d] COMPILE ERROR: %s", static_cast<int>(i),
                         w.pointContext->getError().c_str());
            }
        }
        // Without a table row there are no native blocks to bind; the contexts and compiled
        // handles above are already complete.
        if (row == nullptr) continue;
        if (row->exprs[kAotSlotWaveFrame + i].fn != nullptr) {
            // The binding may come back empty, hence the test below. In that case render passes a
            // null native block along with the context and compiled handle.
            w.aotFrame = makeAotBinding(*row, kAotSlotWaveFrame + static_cast<int>(i),
                                        record.perFrameCode, *w.frameContext);
            if (w.aotFrame) {
                applyDirectFrameRule(*w.aotFrame, w.frameSlot.data(), WaveContext::kFrameNames,
                                     WaveContext::kFrameNamed, w.frameQ, w.frameT);
            }
        }
        if (row->exprs[kAotSlotWavePoint + i].fn != nullptr) {
            w.aotPoint = makeAotBinding(*row, kAotSlotWavePoint + static_cast<int>(i),
                                        record.perPointCode, *w.pointContext);
            if (w.aotPoint) {
                applyDirectFrameRule(*w.aotPoint, w.pointSlot.data(), WaveContext::kFrameNames,
                                     WaveContext::kPointNamed, w.pointQ, w.pointT);
            }
        }
    }
}

void CustomWaveLayer::clear() {
    for (WaveContext& wave : waves_) wave.clear();
}

// Computes and draws the waves in index order, so later ones land on top of earlier ones. The
// frame and point code of an enabled wave runs even if the wave turns out too faint to draw, which
// keeps its effects on the preset's shared memory.
void CustomWaveLayer::render(Renderer& r, WaveStrokes& strokes, const LayerFrame& frame) {
    if (milkdropEnvEnabled("MILKDROP_DISABLE_CUSTOM_WAVES")) return;
    for (std::size_t wi = 0; wi < waves_.size(); ++wi) {
        WaveContext& wc = waves_[wi];
        const CustomWaveData& record = frame.state->preset.waves[wi];
        // The context test protects runFrameBlock, which writes through slot pointers that setUp
        // binds only together with a context.
        if (!record.enabled || !wc.frameContext) continue;
        const Style style = runFrameBlock(wc, record, frame);
        Channels values;
        sampleChannels(style, frame, values);
        const float maxAlpha = runPointBlocks(wc, style, values, frame);

        const bool tracing = milkdropShouldTraceWave(frame.frameCount);
        std::string trace;
        if (tracing) trace = traceLine(wi, wc, style, values, frame);
        // One 8-bit step is 1/255, about 0.0039, so a wave whose strongest point has at most that
        // alpha is skipped. Its trace line is still written, without the statistics.
        if (maxAlpha < 0.004f) {
            if (tracing) milkdropTraceWriteLine(milkdropWaveTraceFile(), trace);
            continue;
        }
        int drawnCount = style.count;
        const Vertex* drawn = points_.data();
        // Dots are drawn exactly where the code put them. For lines, smooth returns the vertices
        // to draw and sets their number in drawnCount, which may then differ from style.count.
        if (!style.dots) drawn = strokes.smooth(points_.data(), style.count, drawnCount);
        if (tracing) {
            appendWaveStats(trace, frame.frameCount, static_cast<int>(wi), "raw", points_.data(),
                            style.count);
            appendWaveStats(trace, frame.frameCount, static_cast<int>(wi), "draw", drawn,
                            drawnCount);
            milkdropTraceWriteLine(milkdropWaveTraceFile(), trace);
        }
        draw(r, strokes, wi, style, drawn, drawnCount, frame);
    }
}

// Writes the inputs, runs the per-frame code, then reads the result back into a Style. The inputs
// must all be in place before the run, and the Style is read only after it, so the code can
// override any setting.
CustomWaveLayer::Style CustomWaveLayer::runFrameBlock(WaveContext& wc, const CustomWaveData& record,
                                                      const LayerFrame& frame) {
    const PresetState& state = *frame.state;
    double** fs = wc.frameSlot.data();
    *fs[WaveContext::kTime] = frame.presetTime();
    *fs[WaveContext::kFps] = frame.fps;
    *fs[WaveContext::kFrame] = frame.frameCount;
    // The six bands go into consecutive slots starting at kBass, so the order of the Var values
    // has to match the order of the bands array.
    for (std::size_t k = 0; k < 6; ++k) *fs[WaveContext::kBass + k] = frame.inputs->bands[k];
    if (state.frameContext) {
        // The q values come from the preset's own frame variables, so that code must have run
        // earlier in the frame for the wave to see current values.
        for (std::size_t k = 0; k < 32; ++k) *wc.frameQ[k] = *state.frameVars.q[k];
    }
    // Changes to t do not build up over frames: if t1 is 5 after the init code and the frame code
    // does t1 = t1 + 1, it reads 6 every frame.
    for (std::size_t k = 0; k < 8; ++k) *wc.frameT[k] = wc.tAfterInit[k];
    // Every frame starts from the preset's values, whatever the last frame's code set.
    const std::pair<WaveContext::Var, double> starts[] = {
        {WaveContext::kR, record.r},
        {WaveContext::kG, record.g},
        {WaveContext::kB, record.b},
        {WaveContext::kA, record.a},
        {WaveContext::kScaling, record.scaling},
        {WaveContext::kSmoothing, record.smoothing},
        {WaveContext::kSamples, waveNumber(record.samples)},
        {WaveContext::kSep, waveNumber(record.sep)},
        {WaveContext::kSpectrum, waveNumber(record.bspectrum)},
        {WaveContext::kUseDots, waveNumber(record.busedots)},
        {WaveContext::kDrawThick, waveNumber(record.bdrawthick)},
        {WaveContext::kAdditive, waveNumber(record.badditive)},
    };
    for (const auto& [var, value] : starts) *fs[var] = value;
    frame.blocks.run(wc.aotFrame.get(), wc.frameContext.get(), wc.frameCode);

    Style style;
    style.samples = waveInt(*fs[WaveContext::kSamples]);
    style.sep = waveInt(*fs[WaveContext::kSep]);
    // Flags are doubles in the preset's code, and 0.5 is the dividing line: 1 is on, exactly 0.5
    // is off.
    style.spectrum = *fs[WaveContext::kSpectrum] > 0.5;
    style.dots = *fs[WaveContext::kUseDots] > 0.5;
    style.thick = *fs[WaveContext::kDrawThick] > 0.5;
    style.additive = *fs[WaveContext::kAdditive] > 0.5;
    style.scaling = static_cast<float>(*fs[WaveContext::kScaling]);
    style.smoothing = static_cast<float>(*fs[WaveContext::kSmoothing]);
    style.colour[0] = *fs[WaveContext::kR];
    style.colour[1] = *fs[WaveContext::kG];
    style.colour[2] = *fs[WaveContext::kB];
    style.colour[3] = *fs[WaveContext::kA];
    // At least two points keep the division by count - 1 in runPointBlocks away from zero, and the
    // upper limit keeps indexing inside the Channels arrays. For example, samples of -4 or 1 gives
    // 2, and 3 gives 3. style.samples itself stays unclamped.
    style.count = std::min(style.samples >= 3 ? style.samples : 2, kMaxCustomWavePoints);
    return style;
}

void CustomWaveLayer::sampleChannels(const Style& style, const LayerFrame& frame,
                                     Channels& values) {
    // Spectrum and waveform need different base gains. With scaling and fwavescale both 1 the
    // factor is 19.2 or 0.512; a scaling of 2 doubles either.
    const float scale =
        (style.spectrum ? 19.2f : 0.512f) * style.scaling * frame.state->preset.params.fwavescale;
    const AudioFrame& audio = *frame.audio;
    for (int c = 0; c < 2; ++c) {
        const auto channel = static_cast<std::size_t>(c);
        const float* data =
            style.spectrum ? audio.spectrum[channel].data() : audio.waveform[channel].data();
        sampleCustomWave(data, style.spectrum, c, style.count, style.sep, style.smoothing, scale,
                         values[channel].data());
    }
}

// Runs the point code once per point in index order. Frame inputs, q and t are copied in once
// before the loop, so what the code stores in q or t at one point is still there at the next.
// Colour, sample, values and position are written afresh for each point.
float CustomWaveLayer::runPointBlocks(WaveContext& wc, const Style& style, const Channels& values,
                                      const LayerFrame& frame) {
    double** fs = wc.frameSlot.data();
    double** ps = wc.pointSlot.data();
    for (std::size_t k = 0; k <= WaveContext::kTrebAtt; ++k) *ps[k] = *fs[k];
    for (std::size_t k = 0; k < 32; ++k) *wc.pointQ[k] = *wc.frameQ[k];
    for (std::size_t k = 0; k < 8; ++k) *wc.pointT[k] = *wc.frameT[k];
    const float w = static_cast<float>(frame.width);
    const float h = static_cast<float>(frame.height);
    // Only a landscape target is corrected: 1920 by 1080 gives about 1.78, while square and
    // portrait targets give 1.
    const float aspect = frame.width > frame.height ? w / h : 1.0f;
    // Diagnostic switches, read once per wave.
    const bool applyAspect = envNotZero("MILKDROP_CUSTOM_WAVE_APPLY_ASPECT");
    const bool flipY = envNotZero("MILKDROP_CUSTOM_WAVE_FLIP_Y");
    float yScale = 1.0f, yOffset = 0.0f, xOffset = 0.0f;
    const bool hasYScale = diagnosticNumber("MILKDROP_CUSTOM_WAVE_Y_SCALE", yScale);
    const bool hasYOffset = diagnosticNumber("MILKDROP_CUSTOM_WAVE_Y_OFFSET", yOffset);
    const bool hasXOffset = diagnosticNumber("MILKDROP_CUSTOM_WAVE_X_OFFSET", xOffset);
    const bool halfPixel = envNotZero("MILKDROP_CUSTOM_WAVE_D3D_VIEWPORT_OFFSET");
    const bool clampQuantize = milkdropEnvEnabled("MILKDROP_CUSTOM_WAVE_D3D_COLOR_QUANTIZE");
    const bool wrapColor = envNotZero("MILKDROP_CUSTOM_WAVE_D3D_COLOR_WRAP");

    const int count = style.count;
    // The scratch is resized before its pointer is taken, since growing it can move the storage.
    points_.resize(static_cast<std::size_t>(count));
    Vertex* points = points_.data();
    float maxAlpha = 0.0f;
    for (int i = 0; i < count; ++i) {
        *ps[WaveContext::kR] = style.colour[0];
        *ps[WaveContext::kG] = style.colour[1];
        *ps[WaveContext::kB] = style.colour[2];
        *ps[WaveContext::kA] = style.colour[3];
        *ps[WaveContext::kSample] = static_cast<float>(i) / static_cast<float>(count - 1);
        *ps[WaveContext::kValue1] = values[0][static_cast<std::size_t>(i)];
        *ps[WaveContext::kValue2] = values[1][static_cast<std::size_t>(i)];
        *ps[WaveContext::kX] = values[0][static_cast<std::size_t>(i)] + 0.5f;
        *ps[WaveContext::kY] = values[1][static_cast<std::size_t>(i)] + 0.5f;
        frame.blocks.run(wc.aotPoint.get(), wc.pointContext.get(), wc.pointCode);
        // The order of the vertical steps matters, as aspect, flip and scale work around the
        // centre 0.5 and the offsets follow. At an aspect of 1.78, a Y of 0.75 becomes about 0.945
        // and, flipped, about 0.055.
        float Y = static_cast<float>(*ps[WaveContext::kY]);
        if (applyAspect) Y = (Y - 0.5f) * aspect + 0.5f;
        if (flipY) Y = 1.0f - Y;
        if (hasYScale) Y = (Y - 0.5f) * yScale + 0.5f;
        if (hasYOffset) Y += yOffset;
        float X = static_cast<float>(*ps[WaveContext::kX]);
        // Half a pixel in normalised units: on a target 1000 pixels wide, X moves by 0.0005.
        if (halfPixel) {
            X += 0.5f / w;
            Y += 0.5f / h;
        }
        if (hasXOffset) X += xOffset;
        float rgba[4] = {
            static_cast<float>(*ps[WaveContext::kR]), static_cast<float>(*ps[WaveContext::kG]),
            static_cast<float>(*ps[WaveContext::kB]), static_cast<float>(*ps[WaveContext::kA])};
        // When both switches are on, clamping comes first and wrapping works on its result. The
        // alpha compared below is the processed one, so the visibility test in render sees what is
        // drawn.
        for (float& c : rgba) {
            if (clampQuantize) c = quantizeClamped(c);
            if (wrapColor) c = quantizeWrapped(c);
        }
        points[i] = Vertex{X, Y, 0.0f, 0.0f, rgba[0], rgba[1], rgba[2], rgba[3]};
        if (rgba[3] > maxAlpha) maxAlpha = rgba[3];  // NaN never compares greater
    }
    return maxAlpha;
}

// Must run after runPointBlocks, because it reads the points from the shared scratch. The text
// ends with a newline, and render appends the statistics after it.
std::string CustomWaveLayer::traceLine(std::size_t wave, const WaveContext& wc, const Style& style,
                                       const Channels& values, const LayerFrame& frame) const {
    const ExpressionContext* fc = wc.frameContext.get();
    const int count = style.count;
    std::string trace;
    traceAppendf(trace,
                 "portable\t%u\t%d\t%.9g\t%.9g\tsamples=%d dots=%d thick=%d additive=%d "
                 "spectrum=%d scaling=%.9g smoothing=%.9g sep=%d",
                 frame.frameCount, static_cast<int>(wave), double(frame.presetTime()),
                 double(frame.fps), count, style.dots ? 1 : 0, style.thick ? 1 : 0,
                 style.additive ? 1 : 0, style.spectrum ? 1 : 0, double(style.scaling),
                 double(style.smoothing), style.sep);
    // Read from the frame context, so these are the values after the per-frame code, not what the
    // point code made of them.
    for (const char* q : {"q15", "q23", "q24", "q25", "q26", "q27", "q28", "q29", "q32"}) {
        traceAppendf(trace, " %s=%.9g", q, traceSlotOr0(fc, q));
    }
    // Each pair is a point index and the smallest samples setting for which it is reported: index
    // 64 needs 65 samples. Indices 0 and 1 have no such minimum, as count is at least 2.
    const int picks[8][2] = {{0, 0},     {1, 0},     {2, 3},     {64, 65},
                             {128, 129}, {256, 257}, {384, 385}, {511, 512}};
    for (const auto& pk : picks) {
        if (pk[0] >= count || style.samples < pk[1]) continue;
        const Vertex& v = points_[static_cast<std::size_t>(pk[0])];
        const auto at = static_cast<std::size_t>(pk[0]);
        // The position is given twice, as stored and mapped to -1 to 1 with Y pointing up: 0.75,
        // 0.75 also appears as 0.5, -0.5.
        traceAppendf(trace, " v%d=%.9g,%.9g,%.9g,%.9g,%.9g,%.9g in%d=%.9g,%.9g,%.9g", pk[0],
                     double(v.x), double(v.y), double(2 * v.x - 1), double(1 - 2 * v.y),
                     double(v.a), double((v.r + v.g + v.b) / 3.0f), pk[0],
                     double(static_cast<float>(pk[0]) / static_cast<float>(count - 1)),
                     double(values[0][at]), double(values[1][at]));
    }
    trace += '\n';
    return trace;
}

// Picks one drawing path from the style and the environment switches. The vertices are final by
// now; sizes in pixels are turned into normalised units by dividing by the target's width and
// height.
void CustomWaveLayer::draw(Renderer& r, WaveStrokes& strokes, std::size_t wave, const Style& style,
                           const Vertex* drawn, int count, const LayerFrame& frame) {
    // The software draw stands last in the condition, so it is attempted only for additive thin
    // lines with the switch on. If it returns false, the wave falls through to the normal paths.
    if (milkdropEnvEnabled("MILKDROP_CUSTOM_WAVE_SOFTWARE_LINES") && style.additive &&
        !style.dots && !style.thick && software_.draw(r, frame.width, frame.height, drawn, count)) {
        r.setBlendMode(BlendMode::None);
        return;
    }
    // Skips just the drawing; the wave's code has already run for this frame.
    if (customWaveDrawDisabled(std::getenv("MILKDROP_DISABLE_CUSTOM_WAVE_DRAW_INDEXES"),
                               static_cast<int>(wave))) {
        return;
    }
    const float w = static_cast<float>(frame.width);
    const float h = static_cast<float>(frame.height);
    r.bindShader(r.getSolidColorShader());
    r.setBlendMode(style.additive ? BlendMode::Additive : BlendMode::Alpha);
    const char* d3dLines = std::getenv("MILKDROP_CUSTOM_WAVE_D3D_LINES");
    // The variable has three states: unset or empty, exactly "0", and any other text. Thick lines
    // treat the first two alike, while thin lines single out "0".
    const bool linesUnset = d3dLines == nullptr || *d3dLines == '\0';
    const bool linesZero = !linesUnset && std::strcmp(d3dLines, "0") == 0;
    // The half width grows in whole pixels with the target and is never below 1: widths of 1920
    // and 2048 give 1, and 4096 gives 2.
    const float thickHalf = std::max(1.0f, std::round(w / 2048.0f));
    if (style.dots) {
        // A thick dot on a target at least 1024 wide is 3 pixels across, a plain one 2. The call
        // below passes half of that as the extent, so 3 pixels at a width of 1920 becomes about
        // 0.00078.
        float size = (frame.width >= 1024 ? 2.0f : 1.0f) + (style.thick ? 1.0f : 0.0f);
        if (diagnosticNumber("MILKDROP_CUSTOM_WAVE_POINT_SIZE_PIXELS", size)) {
            // The lower bound keeps a zero or negative setting from producing empty or inverted
            // quads.
            size = std::max(size, 0.25f);
        }
        strokes.drawPointQuads(r, drawn, count, size * 0.5f / w, size * 0.5f / h, 0.0f, 0.0f);
    } else if (style.thick) {
        if (linesUnset || linesZero) {
            drawThickWave(&r, drawn, count, thickHalf, w, h, 0.75f);
        } else {
            strokes.drawLineStripPasses(r, drawn, count, 1.0f / w, -1.0f / h);
        }
    } else if (linesZero) {
        // Thin lines take this path only when the variable is exactly "0"; otherwise the
        // renderer's own line strip is used.
        drawThickWave(&r, drawn, count, 0.5f, w, h, 0.5f);
    } else {
        r.drawLineStrip(drawn, static_cast<uint32_t>(count));
    }
    r.setBlendMode(BlendMode::None);
}

}  // namespace visualizer
