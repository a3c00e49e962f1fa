#pragma once

// The expression contexts of the custom waves, custom shapes and sprite of the preset on
// screen. The engine holds four of each element kind and one sprite beside its run-time
// states and rebuilds them when a preset comes on screen. Render thread only.

#include <array>
#include <cstdint>
#include <memory>

#include "visualizer/presets/aot_binding.h"
#include "visualizer/presets/expression_context.h"

namespace visualizer {

struct ShapeContext {
    static constexpr const char* kNames[] = {
        "time",     "fps",      "frame",    "bass",     "mid",     "treb",     "bass_att",
        "mid_att",  "treb_att", "x",        "y",        "rad",     "ang",      "r",
        "g",        "b",        "a",        "r2",       "g2",      "b2",       "a2",
        "border_r", "border_g", "border_b", "border_a", "sides",   "additive", "thick",
        "textured", "tex_ang",  "tex_zoom", "instance", "num_inst"};
    static constexpr int kNamed = 33;
    enum Var {
        kTime,
        kFps,
        kFrame,
        kBass,
        kMid,
        kTreb,
        kBassAtt,
        kMidAtt,
        kTrebAtt,
        kX,
        kY,
        kRad,
        kAng,
        kR,
        kG,
        kB,
        kA,
        kR2,
        kG2,
        kB2,
        kA2,
        kBorderR,
        kBorderG,
        kBorderB,
        kBorderA,
        kSides,
        kAdditive,
        kThick,
        kTextured,
        kTexAng,
        kTexZoom,
        kInstance,
        kNumInst
    };

    // Released in member order reversed: the binding goes before the context.
    std::unique_ptr<ExpressionContext> context;
    int32_t initCode = -1;
    int32_t frameCode = -1;
    std::unique_ptr<AotBinding> aotFrame;
    std::array<double*, kNamed> slot{};
    std::array<double*, 32> q{};
    std::array<double*, 8> t{};
    std::array<double, 8> tAfterInit{};

    void clear();
};

struct WaveContext {
    static constexpr const char* kFrameNames[] = {
        "time",     "fps",      "frame",   "bass",      "mid",     "treb",    "bass_att",
        "mid_att",  "treb_att", "x",       "y",         "r",       "g",       "b",
        "a",        "sample",   "value1",  "value2",    "samples", "usedots", "drawthick",
        "additive", "spectrum", "scaling", "smoothing", "sep"};
    static constexpr int kFrameNamed = 26;
    static constexpr int kPointNamed = 18;  // the first 18 frame names
    enum Var {
        kTime,
        kFps,
        kFrame,
        kBass,
        kMid,
        kTreb,
        kBassAtt,
        kMidAtt,
        kTrebAtt,
        kX,
        kY,
        kR,
        kG,
        kB,
        kA,
        kSample,
        kValue1,
        kValue2,
        kSamples,
        kUseDots,
        kDrawThick,
        kAdditive,
        kSpectrum,
        kScaling,
        kSmoothing,
        kSep
    };

    std::unique_ptr<ExpressionContext> frameContext;
    std::unique_ptr<ExpressionContext> pointContext;
    int32_t initCode = -1;
    int32_t frameCode = -1;
    int32_t pointCode = -1;
    std::unique_ptr<AotBinding> aotFrame;
    std::unique_ptr<AotBinding> aotPoint;
    std::array<double*, kFrameNamed> frameSlot{};
    std::array<double*, 32> frameQ{};
    std::array<double*, 8> frameT{};
    std::array<double*, kPointNamed> pointSlot{};
    std::array<double*, 32> pointQ{};
    std::array<double*, 8> pointT{};
    std::array<double, 8> tAfterInit{};

    WaveContext() = default;
    WaveContext(const WaveContext&) = delete;
    WaveContext& operator=(const WaveContext&) = delete;
    ~WaveContext() { clear(); }
    void clear();
};

struct SpriteContext {
    static constexpr const char* kNames[] = {
        "time",    "fps",       "frame", "bass", "mid",   "treb",  "bass_att",
        "mid_att", "treb_att",  "x",     "y",    "sx",    "sy",    "rot",
        "a",       "r",         "g",     "b",    "flipx", "flipy", "repeatx",
        "repeaty", "blendmode", "burn",  "done"};
    static constexpr int kNamed = 25;
    enum Var {
        kTime,
        kFps,
        kFrame,
        kBass,
        kMid,
        kTreb,
        kBassAtt,
        kMidAtt,
        kTrebAtt,
        kX,
        kY,
        kSx,
        kSy,
        kRot,
        kA,
        kR,
        kG,
        kB,
        kFlipX,
        kFlipY,
        kRepeatX,
        kRepeatY,
        kBlendMode,
        kBurn,
        kDone
    };

    std::unique_ptr<ExpressionContext> context;
    int32_t frameCode = -1;
    uint32_t texture = 0;  // belongs to the engine's texture cache
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<double*, kNamed> slot{};
    std::array<double*, 32> q{};
};

// Points the element's slot pointers at the frame cells of a freshly built binding so
// that a run is a bare call, unless the block touches the shared register block (any
// name starting with "reg"), which only the copying run keeps in step.
void applyDirectFrameRule(AotBinding& binding, double** named, const char* const* names,
                          int namedCount, std::array<double*, 32>& q, std::array<double*, 8>& t);

}  // namespace visualizer
