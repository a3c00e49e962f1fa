/*
 * Gives tests access to members of the engine and of the objects it is built from, largely as live
 * references, so a test can put a state in place, run one step and read what that step left. Each
 * small view class reaches into one part; MilkDropEngineTestView holds the engine and forwards
 * through those views, naming values from the engine's side. A view keeps no copy of its own, so a
 * write through a returned reference lands in the engine at once. Further methods run single steps
 * of a frame with arguments taken from the engine. Tests start from engineView(), and the engine
 * must outlive what they get from it.
 */
#pragma once

// Test access to the preset engine's own state and that of its parts, for tests that set up
// or read what no caller of the engine sees.

#include "visualizer/engine/audio_inputs_feed.h"
#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

// Names the feed's members directly, so AudioInputsFeed has to admit this class by name where they
// are private. Renaming a member or the view therefore breaks the build here, not the tests that
// go through it.
class AudioInputsFeedTestView {
public:
    explicit AudioInputsFeedTestView(AudioInputsFeed& feed) : f_(feed) {}
    AudioFrame& frame() { return f_.frame_; }
    // Returned by value, so a test can read this time but not set it, unlike the frame above.
    float reportSeconds() const { return f_.reportSeconds_; }

private:
    AudioInputsFeed& f_;
};

class PresetImagesTestView {
public:
    explicit PresetImagesTestView(PresetImages& images) : i_(images) {}
    // auto& takes the type from the member's declaration, so that type can change without an edit
    // here. The & matters: plain auto would return a copy, and writes by a test would be lost.
    auto& cache() { return i_.cache_; }
    auto& randomOwners() { return i_.randomOwners_; }

private:
    PresetImages& i_;
};

// Target values and current values have separate accessors. Writing targetColors_ leaves colors_
// alone, and writing intensity_ leaves intensityCurrent_ alone, so a test that needs both sides to
// agree sets both.
class PaletteTintTestView {
public:
    explicit PaletteTintTestView(PaletteTint& tint) : t_(tint) {}
    auto& targetColors() { return t_.targetColors_; }
    auto& colors() { return t_.colors_; }
    auto& presetPaletteTarget() { return t_.presetPaletteTarget_; }
    auto& presetPalette() { return t_.presetPalette_; }
    auto& intensity() { return t_.intensity_; }
    auto& intensityCurrent() { return t_.intensityCurrent_; }
    auto& albumPaletteSet() { return t_.albumPaletteSet_; }
    // The flag is a member apart from the colors: filling presetPalette_ does not raise it. A test
    // that sets up a palette by hand writes the two together.
    auto& presetPaletteSet() { return t_.presetPaletteSet_; }
    auto& warnedNoShader() { return t_.warnedNoShader_; }
    auto& warnedNoPalette() { return t_.warnedNoPalette_; }
    auto& reportedActive() { return t_.reportedActive_; }
    auto& split() { return t_.split_; }
    auto& albumStats() { return t_.albumStats_; }
    auto& sceneStats() { return t_.sceneStats_; }

private:
    PaletteTint& t_;
};

// Static functions take the part on each call, so no view object is needed. Apart from that they
// behave like the views above: the reference returned is to the part's own member and lives as
// long as the part.
class FrameClockTestView {
public:
    // With the type spelled out, a non-const reference binds only to a member of exactly that
    // type. If count_ became wider, this line would stop compiling instead of giving tests a
    // converted copy.
    static uint32_t& count(FrameClock& clock) { return clock.count_; }
    static double& last(FrameClock& clock) { return clock.last_; }
};

class PresetLookaheadTestView {
public:
    // A std::thread can be moved but not copied, hence the reference. Joining through it joins the
    // lookahead's own thread, which is no longer joinable afterwards.
    static std::thread& thread(PresetLookahead& lookahead) { return lookahead.thread_; }
};

class PendingPresetTestView {
public:
    // The const reference lets a test load the atomic but not store to it. Each load gives the
    // value at that moment, so a test can poll here while another thread works.
    static const std::atomic<int32_t>& ticket(PendingPreset& p) { return p.ticket_; }
    static const std::atomic<bool>& ready(PendingPreset& p) { return p.ready_; }
};

class PresetBuilderTestView {
public:
    // Refers to the builder's own member, so whatever a test assigns stays in the builder after
    // the call. A test that reuses the builder puts the earlier value back itself.
    static auto& threadStarter(PresetBuilder& builder) { return builder.threadStarter_; }
};

class GpuDeleteQueueTestView {
public:
    // Locking this holds up any other thread that needs the queue's mutex. A test must not, while
    // holding it, call anything on the same thread that locks it again, because std::mutex is not
    // recursive.
    static std::mutex& mutex(GpuDeleteQueue& queue) { return queue.mutex_; }
};

class ShaderWatchTestView {
public:
    static auto& trialActive(ShaderWatch& watch) { return watch.trialActive_; }
    static auto& trialPixels(ShaderWatch& watch) { return watch.trialPixels_; }
    static auto& trialTexture(ShaderWatch& watch) { return watch.trialTexture_; }
    static auto& serial(ShaderWatch& watch) { return watch.serial_; }
};

class PresetRehearsalTestView {
public:
    static auto& enabled(PresetRehearsal& r) { return r.enabled_; }
    static auto& elementDrawsReady(PresetRehearsal& r) { return r.elementDrawsReady_; }
    static auto& elementDrawsTried(PresetRehearsal& r) { return r.elementDrawsTried_; }
};

class SwitchSettingsTestView {
public:
    static auto& autoAdvance(SwitchSettings& s) { return s.autoAdvance_; }
    static auto& autoAdvanceBlend(SwitchSettings& s) { return s.autoAdvanceBlend_; }
    static auto& lookaheadEnabled(SwitchSettings& s) { return s.lookaheadEnabled_; }
    static auto& presetDuration(SwitchSettings& s) { return s.presetDuration_; }
    static auto& transitionsEnabled(SwitchSettings& s) { return s.transitionsEnabled_; }
    static auto& userSwitchBlend(SwitchSettings& s) { return s.userSwitchBlend_; }
};

class PresetSwitcherTestView {
public:
    // Gives the flag hasQueued_, not the queued preset. The preset and its blend are the separate
    // members behind queuedPreset() and queuedBlend(), so setting the flag alone leaves those two
    // as they were.
    static auto& queued(PresetSwitcher& s) { return s.hasQueued_; }
    static auto& lastRequestNs(PresetSwitcher& s) { return s.lastRequestNs_; }
    static auto& queuedBlend(PresetSwitcher& s) { return s.queuedBlend_; }
    static auto& queuedPreset(PresetSwitcher& s) { return s.queuedPreset_; }
};

class WaveStrokesTestView {
public:
    static auto& drawn(WaveStrokes& strokes) { return strokes.drawn_; }
    static auto& quads(WaveStrokes& strokes) { return strokes.quads_; }
    static auto& quadIndices(WaveStrokes& strokes) { return strokes.quadIndices_; }
};

class SoftwareWaveLayerTestView {
public:
    static auto& accum(SoftwareWaveLayer& layer) { return layer.accum_; }
    static auto& pixels(SoftwareWaveLayer& layer) { return layer.pixels_; }
    static auto& texture(SoftwareWaveLayer& layer) { return layer.texture_; }
};

class MotionVectorsTestView {
public:
    static auto& vertices(MotionVectors& vectors) { return vectors.vertices_; }
};

class CustomShapeLayerTestView {
public:
    static auto& shapes(CustomShapeLayer& layer) { return layer.shapes_; }
    static auto& instanceLimit(CustomShapeLayer& layer) { return layer.instanceLimit_; }
    static auto& warningIssued(CustomShapeLayer& layer) { return layer.warningIssued_; }
    static auto& vertices(CustomShapeLayer& layer) { return layer.vertices_; }
    static auto& indices(CustomShapeLayer& layer) { return layer.indices_; }
    static auto& outline(CustomShapeLayer& layer) { return layer.outline_; }
};

class CustomWaveLayerTestView {
public:
    static auto& waves(CustomWaveLayer& layer) { return layer.waves_; }
    static auto& points(CustomWaveLayer& layer) { return layer.points_; }
    // The software layer is a member of the custom wave layer. It is returned whole so that
    // SoftwareWaveLayerTestView can open it in turn.
    static SoftwareWaveLayer& software(CustomWaveLayer& layer) { return layer.software_; }
};

class SpriteLayerTestView {
public:
    static auto& sprite(SpriteLayer& layer) { return layer.sprite_; }
    static auto& active(SpriteLayer& layer) { return layer.active_; }
    static auto& burn(SpriteLayer& layer) { return layer.burn_; }
    static auto& invert(SpriteLayer& layer) { return layer.invert_; }
    static auto& layer(SpriteLayer& sprite) { return sprite.layer_; }
    static auto& vertices(SpriteLayer& layer) { return layer.vertices_; }
    // kIndices belongs to the class, not to an object, so no layer is passed in and the result is
    // the same for every engine. It is const, so tests can compare against it but not change it.
    static const auto& indices() { return SpriteLayer::kIndices; }
    static auto& blendMode(SpriteLayer& layer) { return layer.blendMode_; }
};

class BuiltinWaveformTestView {
public:
    static auto& smoothed(BuiltinWaveform& waveform) { return waveform.smoothed_; }
};

class BlurChainTestView {
public:
    static auto& levelsMade(BlurChain& blur) { return blur.levelsMade_; }
    static auto& rescaleScale(BlurChain& blur) { return blur.rescaleScale_; }
    static auto& rescaleBias(BlurChain& blur) { return blur.rescaleBias_; }
    static auto& lastRanges(BlurChain& blur) { return blur.lastRanges_; }
    static auto& lastEdge(BlurChain& blur) { return blur.lastEdge_; }
};

class CompositePassTestView {
public:
    static auto& gridVertices(CompositePass& pass) { return pass.gridVertices_; }
    static auto& gridIndices(CompositePass& pass) { return pass.gridIndices_; }
    static auto& gridSize(CompositePass& pass) { return pass.gridSize_; }
};

class WarpMeshTestView {
public:
    static auto& columns(WarpMesh& mesh) { return mesh.columns_; }
    static auto& rows(WarpMesh& mesh) { return mesh.rows_; }
    static auto& scale(WarpMesh& mesh) { return mesh.scale_; }
    static auto& indices(WarpMesh& mesh) { return mesh.indices_; }
};

class WarpPassTestView {
public:
    static auto& vertices(WarpPass& pass) { return pass.vertices_; }
};

// Puts the parts' members under one flat set of names, with a prefix where several parts hold the
// same kind of thing: warpVertices(), shapeVertices() and spriteVertices() read three different
// objects. When a member moves from the engine into a part, only the path inside the accessor has
// to change and the tests keep their calls.
class MilkDropEngineTestView {
public:
    explicit MilkDropEngineTestView(MilkDropEngine& engine) : e_(engine) {}

    // The temporary feed view is gone when this statement ends, but the result refers to the
    // feed's frame_ and not to the view, so it does not dangle. The other accessors that build a
    // view on the spot rely on the same thing.
    AudioFrame& audioFrame() { return AudioInputsFeedTestView(e_.feed_).frame(); }
    auto& textureCache() { return PresetImagesTestView(e_.images_).cache(); }
    auto& randomTextureOwners() { return PresetImagesTestView(e_.images_).randomOwners(); }
    float audioReportSeconds() { return AudioInputsFeedTestView(e_.feed_).reportSeconds(); }

    auto& albumLabStats() { return PaletteTintTestView(e_.tint_).albumStats(); }
    auto& albumPaletteSet() { return PaletteTintTestView(e_.tint_).albumPaletteSet(); }
    auto& autoAdvance() { return SwitchSettingsTestView::autoAdvance(e_.switching_); }
    auto& autoAdvanceBlend() { return SwitchSettingsTestView::autoAdvanceBlend(e_.switching_); }
    auto& blurLevelsMade() { return BlurChainTestView::levelsMade(e_.blur_); }
    auto& blurRescaleBias() { return BlurChainTestView::rescaleBias(e_.blur_); }
    auto& blurRescaleScale() { return BlurChainTestView::rescaleScale(e_.blur_); }
    const std::atomic<int32_t>& compileTicket() {
        return PendingPresetTestView::ticket(e_.builder_.pending());
    }
    auto& complexityScore() { return e_.complexityScore; }
    auto& compositeGridIndices() { return CompositePassTestView::gridIndices(e_.composite_); }
    auto& compositeGridSize() { return CompositePassTestView::gridSize(e_.composite_); }
    auto& compositeGridVertices() { return CompositePassTestView::gridVertices(e_.composite_); }
    auto& contextsNeedSize() { return e_.contextsNeedSize; }
    // The state that the layer set-ups, renderBlurPasses() and the short fillUniforms() work on,
    // so a test fills it before calling them. outgoing() is a second state held by the engine, and
    // pending() is a third, reached through the builder.
    auto& current() { return e_.current; }
    auto& elementDrawsReady() { return PresetRehearsalTestView::elementDrawsReady(e_.rehearsal_); }
    auto& elementDrawsTried() { return PresetRehearsalTestView::elementDrawsTried(e_.rehearsal_); }
    auto& equationPath() { return e_.equationPath; }
    // The clock's own figure. analyzeAudio() does not use it: that step reads inputs().fps, which
    // a test has to set separately.
    float fps() { return e_.clock_.fps(); }
    uint32_t& frameCount() { return FrameClockTestView::count(e_.clock_); }
    auto& frameCpuMs() { return e_.frameCpuMs; }
    auto& gpuDeleteMutex() { return GpuDeleteQueueTestView::mutex(e_.gpuDeletes_); }
    GpuDeleteQueue& gpuDeletes() { return e_.gpuDeletes_; }
    PresetBuilder& builder() { return e_.builder_; }
    auto& halfPrecisionShaders() { return e_.halfPrecisionShaders; }
    auto& hasActivePreset() { return e_.hasActivePreset; }
    auto& hasQueuedSwitch() { return PresetSwitcherTestView::queued(e_.switcher_); }
    auto& hasShownPreset() { return e_.hasShownPreset; }
    auto& inputs() { return e_.inputs; }
    auto& iterationScale() { return e_.iterationScale; }
    auto& lastBlurEdge() { return BlurChainTestView::lastEdge(e_.blur_); }
    auto& lastBlurRanges() { return BlurChainTestView::lastRanges(e_.blur_); }
    double& lastFrameClock() { return FrameClockTestView::last(e_.clock_); }
    auto& lastNotifiedName() { return e_.lastNotifiedName; }
    auto& lastSwitchRequest() { return PresetSwitcherTestView::lastRequestNs(e_.switcher_); }
    // Nothing here takes a lock. While the lookahead's thread is running, a test has to wait for
    // it before touching anything that thread may write.
    auto& lookahead() { return e_.builder_.lookahead().entries(); }
    std::thread& lookaheadThread() {
        return PresetLookaheadTestView::thread(e_.builder_.lookahead());
    }
    bool lookaheadBuilding() { return e_.builder_.lookahead().building(); }
    auto& lookaheadEnabled() { return SwitchSettingsTestView::lookaheadEnabled(e_.switching_); }
    auto& loopTrialActive() { return ShaderWatchTestView::trialActive(e_.watch_); }
    auto& loopTrialPixels() { return ShaderWatchTestView::trialPixels(e_.watch_); }
    auto& loopTrialTexture() { return ShaderWatchTestView::trialTexture(e_.watch_); }
    // Mesh height is the number held in rows_, and meshWidth() the one in columns_. Both belong to
    // the warp mesh and are separate from renderHeight() and renderWidth(), which are the
    // engine's.
    auto& meshHeight() { return WarpMeshTestView::rows(e_.mesh_); }
    auto& meshIndices() { return WarpMeshTestView::indices(e_.mesh_); }
    auto& meshScale() { return WarpMeshTestView::scale(e_.mesh_); }
    auto& meshWidth() { return WarpMeshTestView::columns(e_.mesh_); }
    // The engine's warp mesh, for rigs that set a state up as an activation would.
    WarpMesh& mesh() { return e_.mesh_; }
    auto& motionVectorVertices() { return MotionVectorsTestView::vertices(e_.motionVectors_); }
    auto& moveOnWhenBuilt() { return e_.moveOnWhenBuilt; }
    auto& outgoing() { return e_.outgoing; }
    PresetState& pending() { return e_.builder_.pending().state(); }
    // This and pendingPrepared() return the answer as it was at the call, so a test waiting for a
    // change has to ask again. pendingReady() hands over the atomic itself instead.
    bool pendingInFlight() { return e_.builder_.pending().inFlight(); }
    bool pendingPrepared() { return e_.builder_.pending().prepared(); }
    const std::atomic<bool>& pendingReady() {
        return PendingPresetTestView::ready(e_.builder_.pending());
    }
    auto& perVertexMs() { return e_.perVertexMs; }
    auto& presetChangedCallback() { return e_.presetChangedCallback; }
    auto& presetDuration() { return SwitchSettingsTestView::presetDuration(e_.switching_); }
    auto& presetElapsed() { return e_.presetElapsed; }
    auto& presetPalette() { return PaletteTintTestView(e_.tint_).presetPalette(); }
    auto& presetPaletteSet() { return PaletteTintTestView(e_.tint_).presetPaletteSet(); }
    auto& presetPaletteTarget() { return PaletteTintTestView(e_.tint_).presetPaletteTarget(); }
    auto& prevMeshVertices() { return e_.prevMeshVertices; }
    auto& queuedBlend() { return PresetSwitcherTestView::queuedBlend(e_.switcher_); }
    auto& queuedPreset() { return PresetSwitcherTestView::queuedPreset(e_.switcher_); }
    // Plain auto drops a reference, unlike the auto& used around it, so a class object comes back
    // as a copy and changing that copy does not reach the engine. The same holds for the next two.
    auto randFrame() { return e_.randoms_.frame(); }
    auto randPreset() { return e_.randoms_.preset(); }
    auto randStart() { return e_.randoms_.start(); }
    auto& rehearseBeforeShowing() { return PresetRehearsalTestView::enabled(e_.rehearsal_); }
    auto& renderHeight() { return e_.renderHeight; }
    auto& renderWidth() { return e_.renderWidth; }
    auto& sceneLabStats() { return PaletteTintTestView(e_.tint_).sceneStats(); }
    auto& shaderWatchSerial() { return ShaderWatchTestView::serial(e_.watch_); }
    auto& shapeIndices() { return CustomShapeLayerTestView::indices(e_.customShapes_); }
    auto& shapeInstanceLimit() { return CustomShapeLayerTestView::instanceLimit(e_.customShapes_); }
    auto& shapeOutlineVertices() { return CustomShapeLayerTestView::outline(e_.customShapes_); }
    auto& shapeVertices() { return CustomShapeLayerTestView::vertices(e_.customShapes_); }
    auto& shapeWarningIssued() { return CustomShapeLayerTestView::warningIssued(e_.customShapes_); }
    auto& shapes() { return CustomShapeLayerTestView::shapes(e_.customShapes_); }
    // Found inside the custom wave layer, not directly in the engine. The three accessors below go
    // through this one, so they show the same layer that renderSoftwareAdditiveWaveLayer() draws
    // with.
    SoftwareWaveLayer& softwareWave() { return CustomWaveLayerTestView::software(e_.customWaves_); }
    auto& softwareWaveAccum() { return SoftwareWaveLayerTestView::accum(softwareWave()); }
    auto& softwareWavePixels() { return SoftwareWaveLayerTestView::pixels(softwareWave()); }
    auto& softwareWaveTexture() { return SoftwareWaveLayerTestView::texture(softwareWave()); }
    // The software wave layer over the engine's target.
    bool renderSoftwareAdditiveWaveLayer(const Vertex* points, int count) {
        // The size comes from the engine's renderWidth and renderHeight, so a test sets those
        // first. points must hold at least count vertices, since the pointer carries no length.
        // The result is whatever draw() reports.
        return softwareWave().draw(*e_.renderer(), e_.renderWidth, e_.renderHeight, points, count);
    }
    auto& sprite() { return SpriteLayerTestView::sprite(e_.sprite_); }
    auto& spriteActive() { return SpriteLayerTestView::active(e_.sprite_); }
    auto& spriteBlendMode() { return SpriteLayerTestView::blendMode(e_.sprite_); }
    auto& spriteBurn() { return SpriteLayerTestView::burn(e_.sprite_); }
    auto& spriteIndices() { return SpriteLayerTestView::indices(); }
    auto& spriteInvert() { return SpriteLayerTestView::invert(e_.sprite_); }
    auto& spriteLayer() { return SpriteLayerTestView::layer(e_.sprite_); }
    auto& spriteVertices() { return SpriteLayerTestView::vertices(e_.sprite_); }
    auto& threadStarter() { return PresetBuilderTestView::threadStarter(e_.builder_); }
    auto& tintColors() { return PaletteTintTestView(e_.tint_).colors(); }
    auto& tintIntensity() { return PaletteTintTestView(e_.tint_).intensity(); }
    auto& tintIntensityCurrent() { return PaletteTintTestView(e_.tint_).intensityCurrent(); }
    auto& tintReportedActive() { return PaletteTintTestView(e_.tint_).reportedActive(); }
    auto& tintSplit() { return PaletteTintTestView(e_.tint_).split(); }
    auto& tintTargetColors() { return PaletteTintTestView(e_.tint_).targetColors(); }
    auto& tintWarnedNoPalette() { return PaletteTintTestView(e_.tint_).warnedNoPalette(); }
    auto& tintWarnedNoShader() { return PaletteTintTestView(e_.tint_).warnedNoShader(); }
    auto& transitionActive() { return e_.transitionActive; }
    // Held by the engine for the transition, and separate from the blur chain's rescaleBias_ that
    // blurRescaleBias() returns. Writing one does not change the other; the same goes for the two
    // scales.
    auto& transitionBlurRescaleBias() { return e_.transitionBlurRescaleBias; }
    auto& transitionBlurRescaleScale() { return e_.transitionBlurRescaleScale; }
    auto& transitionBlurTextures() { return e_.transitionBlurTextures; }
    auto& transitionCompositeTexture() { return e_.transitionCompositeTexture; }
    auto& transitionDuration() { return e_.transitionDuration; }
    auto& transitionFeedbackTexture() { return e_.transitionFeedbackTexture; }
    auto& transitionFrameTexture() { return e_.transitionFrameTexture; }
    auto& transitionProgress() { return e_.transitionProgress; }
    auto& transitionsEnabled() { return SwitchSettingsTestView::transitionsEnabled(e_.switching_); }
    auto& translatorMode() { return e_.translatorMode; }
    bool useFixedTimestep() { return e_.clock_.fixed(); }
    auto& userSwitchBlend() { return SwitchSettingsTestView::userSwitchBlend(e_.switching_); }
    auto& warpVertices() { return WarpPassTestView::vertices(e_.warp_); }
    // The engine has one strokes_ object and passes it to the custom shapes, the custom waves and
    // the built-in waveform alike. Read this and the two quad accessors right after the step under
    // test, before another layer has used the same object.
    auto& waveDrawn() { return WaveStrokesTestView::drawn(e_.strokes_); }
    // These points belong to the custom wave layer, as waves() does. waveSmoothed() belongs to the
    // built-in waveform, a different object in spite of the like name.
    auto& wavePoints() { return CustomWaveLayerTestView::points(e_.customWaves_); }
    auto& waveQuadIndices() { return WaveStrokesTestView::quadIndices(e_.strokes_); }
    auto& waveQuads() { return WaveStrokesTestView::quads(e_.strokes_); }
    auto& waveSmoothed() { return BuiltinWaveformTestView::smoothed(e_.waveform_); }
    auto& waves() { return CustomWaveLayerTestView::waves(e_.customWaves_); }

    // The drawn layers' set-ups for the preset on screen and their steps of a frame, drawn
    // into the bound target as the frame draws them.
    void setupShapeContexts() { e_.customShapes_.setUp(e_.current); }
    void setupWaveContexts() { e_.customWaves_.setUp(e_.current); }
    // The sprite's set-up is also given the engine's images, the same object whose cache
    // textureCache() returns. Entries a test puts there before this call are in place when setUp
    // runs.
    void setupSpriteContext() { e_.sprite_.setUp(e_.current, e_.images_); }
    // Calls update() and no render step, so a test reads the outcome from spriteVertices() and the
    // other sprite accessors afterwards.
    void updateSpriteState() { e_.sprite_.update(e_.layerFrame()); }
    void renderCustomShapes() {
        // Of the layers run here, only the shapes are handed the feedback target. The renderer is
        // dereferenced in this and the other render calls, so the engine must have one by then.
        e_.customShapes_.render(*e_.renderer(), e_.strokes_, e_.layerFrame(),
                                e_.targets_.feedback());
    }
    void renderCustomWaves() {
        e_.customWaves_.render(*e_.renderer(), e_.strokes_, e_.layerFrame());
    }
    void renderWaveforms() { e_.waveform_.render(*e_.renderer(), e_.strokes_, e_.layerFrame()); }
    void renderBorders() { drawPresetBorders(*e_.renderer(), e_.layerFrame()); }

    // The passes' steps on their own, as the frame runs them.
    PassContext passContext() { return e_.passContext(); }
    float halfTexelScale(const PresetState& state) {
        // Passes the renderer on as it is, without dereferencing it here, and takes the translator
        // mode from the engine. Setting translatorMode() beforehand therefore decides what this
        // and computeWarpedUVs() work with.
        return WarpPass::halfTexelScale(state, e_.renderer(), e_.translatorMode);
    }
    void computeWarpedUVs(PresetState& state) {
        // Works on the state passed in, which need not be current(). The scale is worked out from
        // that same state first, and the frame count comes from the engine's clock.
        WarpPass::computeUVs(state, halfTexelScale(state), e_.clock_.frameCount());
    }
    void renderBlurPasses(uint32_t source) {
        // source is the caller's choice, but the preset is always the one in current().
        // blurLevelsMade() and lastBlurRanges() read this same chain, so they can be checked
        // straight after.
        e_.blur_.render(e_.passContext(), e_.current, source);
    }
    void injectAt(FrameTaps::Point point) { e_.taps_.inject(e_.passContext(), point); }
    void fillUniforms(void* out, const PresetState& state, const float* blurScale = nullptr,
                      const float* blurBias = nullptr) {
        // out is untyped and carries no size, so the caller provides a block large enough for all
        // that fill() writes. Left out, the two blur arrays are passed on as null.
        e_.uniforms_.fill(out, state, blurScale, blurBias);
    }
    void fillUniforms(void* out) { fillUniforms(out, e_.current); }
    // This and generateRandomValues() are both given the engine's one rng_. A test that compares
    // two runs should make the same calls in the same order in each.
    void generateFrameRandom() { e_.randoms_.drawFrameValues(e_.rng_); }
    void generateRandomValues() { e_.randoms_.drawPresetValues(e_.rng_); }
    // The frame's analysis and the equations' band inputs from it, as the frame makes them.
    void analyzeAudio() {
        // The analysis has to come first, since the bands below are copied from its result. The
        // rate is inputs.fps, cast to float, so a test sets that before calling.
        const AudioFrame& f = e_.feed_.analyze(static_cast<float>(e_.inputs.fps));
        // Filled by position: the three plain bands, then the three _att ones, each in the order
        // bass, mid, treb. A change in the order of the members of bands would put values in the
        // wrong place with no error from the compiler.
        e_.inputs.bands = {f.bass, f.mid, f.treb, f.bass_att, f.mid_att, f.treb_att};
    }

private:
    // A reference member cannot be pointed at another engine later, so a view cannot be assigned
    // to. Make a new one for each engine.
    MilkDropEngine& e_;
};

// Returned by value, which costs no more than copying one reference. It can be used within an
// expression or kept, and several views of one engine all show the same state.
inline MilkDropEngineTestView engineView(MilkDropEngine& engine) {
    return MilkDropEngineTestView(engine);
}
// For reads through a const engine.
inline MilkDropEngineTestView engineView(const MilkDropEngine& engine) {
    // The cast is needed because the view holds a plain reference. It removes the compiler's guard
    // too: a write through this view compiles, and is undefined behavior if the engine object
    // itself was declared const.
    return MilkDropEngineTestView(const_cast<MilkDropEngine&>(engine));
}

}  // namespace visualizer
