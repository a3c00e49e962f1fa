// Custom waves: the preset's own polylines and point clouds of the analysed audio.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

namespace {

// Unset or any text but exactly "0".
bool envNotZero(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || std::strcmp(value, "0") != 0;
}

// Unlike envNotZero, this is false for an unset or empty variable, so it suits switches that are
// off by default.
bool envSetNotZero(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Converting a double outside the int range is undefined in C++, and preset code can produce such
// values. NaN becomes 0, large values stop at the int limits, and the rest lose their fraction:
// 3.9 gives 3 and -3.9 gives -3.
int32_t truncInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// Tracing only reads: a name the engine has not bound prints as 0 and is not created.
double traceSlotOr0(const ExpressionContext* context, const char* name) {
    if (context == nullptr) return 0.0;
    const auto it = context->variables.find(name);
    return it != context->variables.end() && it->second != nullptr ? *it->second : 0.0;
}

namespace {

// Adds one trace line that sums up a vertex array. Points with a non-finite coordinate are counted
// but kept out of the extremes; if no finite point exists, the indices stay -1 and the alpha and
// brightness at the extremes print as 0.
void appendStats(std::string& out, unsigned frame, int wave, const char* label, const Vertex* v,
                 int count) {
    float minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
    int minyI = -1, maxyI = -1, out01 = 0, nonfinite = 0;
    float maxstep = 0.0f;
    for (int i = 0; i < count; ++i) {
        const bool finite = std::isfinite(v[i].x) && std::isfinite(v[i].y);
        if (!finite) {
            ++nonfinite;
            continue;
        }
        minx = std::min(minx, v[i].x);
        maxx = std::max(maxx, v[i].x);
        // The index test lets the first finite point in, and the strict comparison keeps the
        // earliest point when several share the extreme.
        if (minyI < 0 || v[i].y < miny) {
            miny = v[i].y;
            minyI = i;
        }
        if (maxyI < 0 || v[i].y > maxy) {
            maxy = v[i].y;
            maxyI = i;
        }
        if (v[i].x < 0 || v[i].x > 1 || v[i].y < 0 || v[i].y > 1) ++out01;
        // A step is measured between direct neighbours that are both finite, so a gap left by a
        // non-finite point is not bridged.
        if (i > 0 && std::isfinite(v[i - 1].x) && std::isfinite(v[i - 1].y)) {
            maxstep = std::max(maxstep, std::hypot(v[i].x - v[i - 1].x, v[i].y - v[i - 1].y));
        }
    }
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

// Reads a list of wave numbers and ranges: "0,2-3" matches waves 0, 2 and 3, and "3-2" means the
// same as "2-3". The dash must follow the first number directly, so "2 - 3" matches wave 2 alone.
bool customWaveDrawDisabled(const char* list, int wave) {
    if (list == nullptr || *list == '\0') return false;
    const char* p = list;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') ++p;
        if (*p == '\0') return false;
        char* end = nullptr;
        const long a = std::strtol(p, &end, 10);
        // strtol leaves end where it began when it finds no number. The search stops there, so in
        // "x,2" the 2 is not reached.
        if (end == p) return false;
        p = end;
        long b = a;
        if (*p == '-') {
            ++p;
            const long second = std::strtol(p, &end, 10);
            if (end == p) return false;
            b = second;
            p = end;
        }
        if (wave >= std::min(a, b) && wave <= std::max(a, b)) return true;
        while (*p != '\0' && *p != ',' && *p != ';') ++p;
    }
    return false;
}

// Takes the waves in index order through the same steps: seed the frame slots, run the frame code,
// smooth the two audio channels, run the point code for each sample, then stroke the result. It
// draws into whatever target is bound, and current's frame equations must have run first because
// their q values are read here.
void MilkDropEngine::renderCustomWaves() {
    Renderer& r = *renderer();
    const FrameVars& f = current.frameVars;
    // A negative start time marks a preset that has not had its first frame, and its time reads as
    // 0. Otherwise an engine time of 12.5 with a start of 10 gives 2.5.
    const float presetTime = current.startTime < 0.0
                                 ? 0.0f
                                 : std::max(0.0f, static_cast<float>(inputs.engineTime) -
                                                      static_cast<float>(current.startTime));
    const float w = static_cast<float>(renderWidth);
    const float h = static_cast<float>(renderHeight);
    for (std::size_t wi = 0; wi < waves.size(); ++wi) {
        WaveContext& wc = waves[wi];
        const CustomWaveData& record = current.preset.waves[wi];
        if (!record.enabled || !wc.frameContext) continue;
        double** fs = wc.frameSlot.data();
        *fs[WaveContext::kTime] = presetTime;
        *fs[WaveContext::kFps] = clock_.fps();
        *fs[WaveContext::kFrame] = clock_.frameCount();
        // Relies on six consecutive slots from kBass, in the order advanceFrame fills the bands:
        // bass, mid, treb, then bass_att, mid_att, treb_att.
        for (std::size_t k = 0; k < 6; ++k) *fs[WaveContext::kBass + k] = inputs.bands[k];
        // The q pointers belong to the preset's frame variables, so they are followed only when
        // the preset has a frame context.
        if (current.frameContext) {
            for (std::size_t k = 0; k < 32; ++k) *wc.frameQ[k] = *f.q[k];
        }
        // The t values go back to their state after the init code, and the record's settings below
        // are rewritten too, so what the frame code did to them last frame does not pile up.
        for (std::size_t k = 0; k < 8; ++k) *wc.frameT[k] = wc.tAfterInit[k];
        *fs[WaveContext::kR] = record.r;
        *fs[WaveContext::kG] = record.g;
        *fs[WaveContext::kB] = record.b;
        *fs[WaveContext::kA] = record.a;
        *fs[WaveContext::kScaling] = record.scaling;
        *fs[WaveContext::kSmoothing] = record.smoothing;
        *fs[WaveContext::kSamples] = record.samples;
        *fs[WaveContext::kSep] = record.sep;
        *fs[WaveContext::kSpectrum] = record.bspectrum;
        *fs[WaveContext::kUseDots] = record.busedots;
        *fs[WaveContext::kDrawThick] = record.bdrawthick;
        *fs[WaveContext::kAdditive] = record.badditive;
        // From here on the settings are read back from the slots and not from the record, since
        // the frame code may have changed them.
        runBlock(wc.aotFrame.get(), wc.frameContext.get(), wc.frameCode);

        const int32_t samples = truncInt(*fs[WaveContext::kSamples]);
        const int32_t sep = truncInt(*fs[WaveContext::kSep]);
        const bool spectrum = *fs[WaveContext::kSpectrum] > 0.5;
        const bool dots = *fs[WaveContext::kUseDots] > 0.5;
        const bool thick = *fs[WaveContext::kDrawThick] > 0.5;
        const bool additive = *fs[WaveContext::kAdditive] > 0.5;
        const float scaling = static_cast<float>(*fs[WaveContext::kScaling]);
        const float smoothing = static_cast<float>(*fs[WaveContext::kSmoothing]);
        const double fr = *fs[WaveContext::kR], fg = *fs[WaveContext::kG];
        const double fb = *fs[WaveContext::kB], fa = *fs[WaveContext::kA];
        // At least two points are kept, so the division by count - 1 further down cannot be by
        // zero, and the upper limit matches the size of the values arrays. A request for 1 sample
        // gives 2.
        const int count = std::min(samples >= 3 ? samples : 2, kMaxCustomWavePoints);

        const float mult = (spectrum ? 19.2f : 0.512f) * scaling * current.preset.params.fwavescale;
        const float* data[2] = {
            spectrum ? feed_.frame().spectrum[0].data() : feed_.frame().waveform[0].data(),
            spectrum ? feed_.frame().spectrum[1].data() : feed_.frame().waveform[1].data()};
        // The last index that may be read from a channel, used by the clamp in the lambda at.
        const int highest = spectrum ? 511 : 575;
        int j[2] = {0, 0};
        float t = 1.0f;
        if (spectrum) {
            // The spectrum is read with a stride. With sep 0 and 128 points t is 4, so point 127
            // reads entry 508; a larger sep shortens the stretch that is covered.
            t = static_cast<float>(512 - sep) / static_cast<float>(count);
        } else {
            // The waveform is read sample by sample from a centred window, with the channels
            // shifted apart by sep. For 512 points and sep 20 the base is 32, and the channels
            // start at 22 and 42.
            const int base = (576 - count) / 2;
            j[0] = base - sep / 2;
            j[1] = base + sep / 2;
        }
        float values[2][kMaxCustomWavePoints];
        // The weight of the neighbouring value in the smoothing. A smoothing of 0.5 gives the
        // square root of 0.49, so 0.7 for the neighbour and 0.3 for the sample itself.
        const float mix1 = std::pow(smoothing * 0.98f, 0.5f);
        const float mix2 = 1.0f - mix1;
        for (int c = 0; c < 2; ++c) {
            auto at = [&](int i) -> float {
                // The sum is made in 64 bits because sep can be as large as an int allows; the
                // clamp then repeats the first or last entry for indices outside the data.
                const int64_t index = static_cast<int64_t>(j[c]) +
                                      static_cast<int64_t>(std::trunc(static_cast<float>(i) * t));
                return data[c][std::clamp<int64_t>(index, 0, highest)];
            };
            float* v = values[c];
            v[0] = at(0);
            // The forward pass makes the curve lag behind the audio and the backward pass offsets
            // that lag. With weights 0.7 and 0.3, the samples 0 and 1 become 0 and 0.3 going
            // forward, then 0.21 and 0.3 going back.
            for (int i = 1; i < count; ++i) v[i] = v[i - 1] * mix1 + at(i) * mix2;
            for (int i = count - 2; i >= 0; --i) v[i] = v[i] * mix2 + v[i + 1] * mix1;
            for (int i = 0; i < count; ++i) v[i] *= mult;
        }

        double** ps = wc.pointSlot.data();
        // The frame and point slots must share their order up to kTrebAtt. These values, the q and
        // the t are copied once per wave, before the loop, so what the point code writes to them
        // carries over to the next point.
        for (std::size_t k = 0; k <= WaveContext::kTrebAtt; ++k) *ps[k] = *fs[k];
        for (std::size_t k = 0; k < 32; ++k) *wc.pointQ[k] = *wc.frameQ[k];
        for (std::size_t k = 0; k < 8; ++k) *wc.pointT[k] = *wc.frameT[k];
        // A wide output stretches Y about the centre: at 1600 by 900 the factor is about 1.78, so
        // 0.6 becomes about 0.678. Square and tall outputs use 1.
        const float aspect = renderWidth > renderHeight ? w / h : 1.0f;
        // Diagnostic switches, read once per wave.
        const bool applyAspect = envNotZero("MILKDROP_CUSTOM_WAVE_APPLY_ASPECT");
        // Switches read with envNotZero are on when unset, whereas the colour clamp below needs a
        // text other than "0" to come on.
        const bool flipY = envNotZero("MILKDROP_CUSTOM_WAVE_FLIP_Y");
        float yScale = 1.0f, yOffset = 0.0f, xOffset = 0.0f;
        const bool hasYScale = diagnosticNumber("MILKDROP_CUSTOM_WAVE_Y_SCALE", yScale);
        const bool hasYOffset = diagnosticNumber("MILKDROP_CUSTOM_WAVE_Y_OFFSET", yOffset);
        const bool hasXOffset = diagnosticNumber("MILKDROP_CUSTOM_WAVE_X_OFFSET", xOffset);
        const bool halfPixel = envNotZero("MILKDROP_CUSTOM_WAVE_D3D_VIEWPORT_OFFSET");
        const bool clampQuantize = envSetNotZero("MILKDROP_CUSTOM_WAVE_D3D_COLOR_QUANTIZE");
        const bool wrapColor = envNotZero("MILKDROP_CUSTOM_WAVE_D3D_COLOR_WRAP");

        // The buffer is shared by the waves, and a resize may move it, so the pointer is taken
        // afterwards and is good for this wave alone.
        wavePoints.resize(static_cast<std::size_t>(count));
        Vertex* points = wavePoints.data();
        float maxAlpha = 0.0f;
        for (int i = 0; i < count; ++i) {
            *ps[WaveContext::kR] = fr;
            *ps[WaveContext::kG] = fg;
            *ps[WaveContext::kB] = fb;
            *ps[WaveContext::kA] = fa;
            *ps[WaveContext::kSample] = static_cast<float>(i) / static_cast<float>(count - 1);
            *ps[WaveContext::kValue1] = values[0][i];
            *ps[WaveContext::kValue2] = values[1][i];
            *ps[WaveContext::kX] = values[0][i] + 0.5f;
            *ps[WaveContext::kY] = values[1][i] + 0.5f;
            runBlock(wc.aotPoint.get(), wc.pointContext.get(), wc.pointCode);
            // The order matters: aspect, flip and scale work about the centre 0.5, and the offsets
            // come last so that they are neither flipped nor scaled.
            float Y = static_cast<float>(*ps[WaveContext::kY]);
            if (applyAspect) Y = (Y - 0.5f) * aspect + 0.5f;
            if (flipY) Y = 1.0f - Y;
            if (hasYScale) Y = (Y - 0.5f) * yScale + 0.5f;
            if (hasYOffset) Y += yOffset;
            float X = static_cast<float>(*ps[WaveContext::kX]);
            if (halfPixel) {
                X += 0.5f / w;
                Y += 0.5f / h;
            }
            if (hasXOffset) X += xOffset;
            float rgba[4] = {
                static_cast<float>(*ps[WaveContext::kR]), static_cast<float>(*ps[WaveContext::kG]),
                static_cast<float>(*ps[WaveContext::kB]), static_cast<float>(*ps[WaveContext::kA])};
            for (float& c : rgba) {
                // With both switches on, the wrapping step receives the value that has already
                // been clamped.
                if (clampQuantize) c = quantizeClamped(c);
                if (wrapColor) c = quantizeWrapped(c);
            }
            points[i] = Vertex{X, Y, 0.0f, 0.0f, rgba[0], rgba[1], rgba[2], rgba[3]};
            if (rgba[3] > maxAlpha) maxAlpha = rgba[3];  // NaN never compares greater
        }

        // The trace line is put together before the alpha test, so a wave that is skipped as
        // invisible still leaves its values in the file.
        const bool tracing = milkdropShouldTraceWave(clock_.frameCount());
        std::string trace;
        if (tracing) {
            const ExpressionContext* fc = wc.frameContext.get();
            traceAppendf(trace,
                         "portable\t%u\t%d\t%.9g\t%.9g\tsamples=%d dots=%d thick=%d additive=%d "
                         "spectrum=%d scaling=%.9g smoothing=%.9g sep=%d",
                         clock_.frameCount(), static_cast<int>(wi), double(presetTime),
                         double(clock_.fps()), count, dots ? 1 : 0, thick ? 1 : 0, additive ? 1 : 0,
                         spectrum ? 1 : 0, double(scaling), double(smoothing), sep);
            for (const char* q : {"q15", "q23", "q24", "q25", "q26", "q27", "q28", "q29", "q32"}) {
                traceAppendf(trace, " %s=%.9g", q, traceSlotOr0(fc, q));
            }
            // Pairs of a point index and the smallest requested sample count for which it is
            // printed. Point 2 needs 3 samples, for example; the test against count keeps the
            // index inside the array, since samples itself is not limited.
            const int picks[8][2] = {{0, 0},     {1, 0},     {2, 3},     {64, 65},
                                     {128, 129}, {256, 257}, {384, 385}, {511, 512}};
            for (const auto& pk : picks) {
                if (pk[0] >= count || samples < pk[1]) continue;
                const Vertex& v = points[pk[0]];
                traceAppendf(trace, " v%d=%.9g,%.9g,%.9g,%.9g,%.9g,%.9g in%d=%.9g,%.9g,%.9g", pk[0],
                             double(v.x), double(v.y), double(2 * v.x - 1), double(1 - 2 * v.y),
                             double(v.a), double((v.r + v.g + v.b) / 3.0f), pk[0],
                             double(static_cast<float>(pk[0]) / static_cast<float>(count - 1)),
                             double(values[0][pk[0]]), double(values[1][pk[0]]));
            }
            trace += '\n';
        }
        // A wave whose greatest alpha stays under 0.004 is not drawn. That includes one whose
        // alphas are all NaN, because maxAlpha then remains 0. Its equations have run by this
        // point.
        if (maxAlpha < 0.004f) {
            if (tracing) milkdropTraceWriteLine(milkdropWaveTraceFile(), trace);
            continue;
        }
        int drawnCount = count;
        const Vertex* drawn = points;
        // Dots are drawn at the computed points, while lines go through the smoother, which sets
        // its own point count. From here drawn belongs with drawnCount and not with count.
        if (!dots) {
            drawn = strokes_.smooth(points, count, drawnCount);
        }
        if (tracing) {
            appendStats(trace, clock_.frameCount(), static_cast<int>(wi), "raw", points, count);
            appendStats(trace, clock_.frameCount(), static_cast<int>(wi), "draw", drawn,
                        drawnCount);
            milkdropTraceWriteLine(milkdropWaveTraceFile(), trace);
        }
        // The software path takes thin additive lines and nothing else. If its draw returns false,
        // the wave falls through to the normal drawing below.
        if (envSetNotZero("MILKDROP_CUSTOM_WAVE_SOFTWARE_LINES") && additive && !dots && !thick &&
            softwareWave_.draw(r, renderWidth, renderHeight, drawn, drawnCount)) {
            r.setBlendMode(BlendMode::None);
            continue;
        }
        // Leaves out the drawing alone: the equations have run and the trace has been written.
        if (customWaveDrawDisabled(std::getenv("MILKDROP_DISABLE_CUSTOM_WAVE_DRAW_INDEXES"),
                                   static_cast<int>(wi))) {
            continue;
        }
        r.bindShader(r.getSolidColorShader());
        r.setBlendMode(additive ? BlendMode::Additive : BlendMode::Alpha);
        // Unset and "0" are told apart because thin and thick lines differ in their default. Unset
        // gives thick lines drawThickWave but thin lines a plain strip; "0" gives both
        // drawThickWave; other text gives thick lines several strip passes and thin ones the
        // strip.
        const char* d3dLines = std::getenv("MILKDROP_CUSTOM_WAVE_D3D_LINES");
        const bool linesUnset = d3dLines == nullptr || *d3dLines == '\0';
        const bool linesZero = !linesUnset && std::strcmp(d3dLines, "0") == 0;
        // Half the thickness in pixels, growing with the width but at least 1: a width of 1920
        // gives 1 and 3840 gives 2.
        const float thickHalf = std::max(1.0f, std::round(w / 2048.0f));
        if (dots) {
            // A dot is 2 pixels wide from a render width of 1024 up and 1 below it, plus 1 when
            // thick. A diagnostic size replaces this sum and is held to at least 0.25. Half the
            // size is then divided by the output's sides to get the quad's reach.
            float size = (renderWidth >= 1024 ? 2.0f : 1.0f) + (thick ? 1.0f : 0.0f);
            if (diagnosticNumber("MILKDROP_CUSTOM_WAVE_POINT_SIZE_PIXELS", size)) {
                size = std::max(size, 0.25f);
            }
            strokes_.drawPointQuads(r, drawn, drawnCount, size * 0.5f / w, size * 0.5f / h, 0.0f,
                                    0.0f);
        } else if (thick) {
            if (linesUnset || linesZero) {
                drawThickWave(&r, drawn, drawnCount, thickHalf, w, h, 0.75f);
            } else {
                strokes_.drawLineStripPasses(r, drawn, drawnCount, 1.0f / w, -1.0f / h);
            }
        } else if (linesZero) {
            drawThickWave(&r, drawn, drawnCount, 0.5f, w, h, 0.5f);
        } else {
            r.drawLineStrip(drawn, static_cast<uint32_t>(drawnCount));
        }
        r.setBlendMode(BlendMode::None);
    }
}

}  // namespace visualizer
