/*
 * Forwards a C++ interface to the C functions of the visualizer and of the adaptive scaler,
 * keeping no state but the shared GL scope. A visualizer call other than pushAudio first enters
 * the scope through a guard; if that fails, it returns a neutral value and the C function is not
 * reached. Otherwise the C function runs, its result is converted where needed, and the guard
 * leaves the scope as the method returns. Scaler calls and pushAudio go straight through, so they
 * are made whether or not a context can be had.
 */
#include "app/shell/flat_visualizer_api.h"

namespace vorlind {

namespace {

// Enters the scope for one call (or several, nested); `ok` tells whether a context is there.
class Entered {
public:
    // The null test comes first, so without a scope ok_ is true and enter() is not called through
    // a null pointer. The result is kept because the destructor needs to know whether there is an
    // enter() to undo.
    explicit Entered(GlContextScope* gl) : gl_(gl), ok_(gl == nullptr || gl->enter()) {}
    ~Entered() {
        // A failed enter() has nothing to undo, so leave() is skipped for it and the scope's
        // nesting stays balanced.
        if (gl_ != nullptr && ok_) gl_->leave();
    }
    // A copy would call leave() a second time for the same enter().
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    explicit operator bool() const { return ok_; }

private:
    // Not owned: the guard lives inside one method call, and the shared pointer in
    // FlatVisualizerApi holds the scope for that long.
    GlContextScope* gl_;
    bool ok_;
};

// Building a std::string from a null pointer is undefined behavior, so null becomes an empty
// string. The characters are copied, so the result does not depend on how long the engine keeps
// its buffer.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

FlatVisualizerApi::FlatVisualizerApi(std::shared_ptr<GlContextScope> gl) : gl_(std::move(gl)) {}

// Declares the guard as a local and returns `neutral` if the scope could not be entered.
// VORLIND_WITH_GL(0.0f) becomes the guard followed by "if (!entered) return 0.0f;", and an empty
// argument gives the plain return of a void method. It expands to two statements, so it must stand
// directly in the method's body, ahead of the C call, and not under an if without braces. The
// guard then lasts to the end of the method. A neutral value with a bare comma in it would be
// split into two macro arguments.
#define VORLIND_WITH_GL(neutral) \
    Entered entered(gl_.get());  \
    if (!entered) return neutral;

// A failed enter() gives null before visualizer_create_with_mode is reached, so callers must be
// ready for a null handle.
VisualizerEngine* FlatVisualizerApi::create(int translatorMode) {
    VORLIND_WITH_GL(nullptr)
    return visualizer_create_with_mode(nullptr, translatorMode);
}
void FlatVisualizerApi::destroy(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_destroy(h);
}
// False also covers a failed enter(), so the result alone does not tell whether the engine was
// asked.
bool FlatVisualizerApi::init(VisualizerEngine* h, uint32_t width, uint32_t height) {
    VORLIND_WITH_GL(false)
    return visualizer_init(h, width, height);
}
// With no value to return, the call is dropped without a sign when the scope cannot be entered;
// the other void methods that use the guard do the same.
void FlatVisualizerApi::resizeSmooth(VisualizerEngine* h, uint32_t width, uint32_t height) {
    VORLIND_WITH_GL()
    visualizer_resize_smooth(h, width, height);
}
void FlatVisualizerApi::renderFrame(VisualizerEngine* h, const VisualizerGlTarget& target) {
    VORLIND_WITH_GL()
    visualizer_render_frame(h, &target);
}
void FlatVisualizerApi::enableCasUpscale(VisualizerEngine* h, uint32_t outputWidth,
                                         uint32_t outputHeight, float sharpness) {
    VORLIND_WITH_GL()
    visualizer_enable_cas_upscale(h, outputWidth, outputHeight, sharpness);
}
// An empty optional becomes a null pointer. A set one gives the address of the caller's own value,
// not of a copy, which is valid until the call returns.
void FlatVisualizerApi::setOverlayTarget(VisualizerEngine* h,
                                         const std::optional<VisualizerGlTarget>& target) {
    VORLIND_WITH_GL()
    visualizer_set_overlay_target(h, target ? &*target : nullptr);
}
void FlatVisualizerApi::disableCasUpscale(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_disable_cas_upscale(h);
}
// A failed enter() reads as 0.0f, so a zero is no proof of a fast frame.
float FlatVisualizerApi::gpuFrameMs(VisualizerEngine* h) {
    VORLIND_WITH_GL(0.0f)
    return visualizer_get_gpu_frame_ms(h);
}
bool FlatVisualizerApi::rendersInSoftware(VisualizerEngine* h) {
    VORLIND_WITH_GL(false)
    return visualizer_renders_in_software(h);
}
float FlatVisualizerApi::perVertexMs(VisualizerEngine* h) {
    VORLIND_WITH_GL(0.0f)
    return visualizer_get_per_vertex_ms(h);
}
int FlatVisualizerApi::presetComplexity(VisualizerEngine* h) {
    VORLIND_WITH_GL(0)
    return visualizer_get_preset_complexity(h);
}
int FlatVisualizerApi::totalShapeInstances(VisualizerEngine* h) {
    VORLIND_WITH_GL(0)
    return visualizer_get_total_shape_instances(h);
}
void FlatVisualizerApi::setShapeInstanceLimit(VisualizerEngine* h, int limit) {
    VORLIND_WITH_GL()
    visualizer_set_shape_instance_limit(h, limit);
}
void FlatVisualizerApi::setMeshScale(VisualizerEngine* h, float scale) {
    VORLIND_WITH_GL()
    visualizer_set_mesh_scale(h, scale);
}

// c_str() points into the caller's string and is valid during the call; a null byte inside the
// path would end it early for the C side. The same goes for the other string parameters.
void FlatVisualizerApi::setPresetDirectory(VisualizerEngine* h, const std::string& path) {
    VORLIND_WITH_GL()
    visualizer_set_preset_directory(h, path.c_str());
}
void FlatVisualizerApi::setRestorePreset(VisualizerEngine* h, const std::string& name) {
    VORLIND_WITH_GL()
    visualizer_set_restore_preset(h, name.c_str());
}
void FlatVisualizerApi::startFirstPreset(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_start_first_preset(h);
}
void FlatVisualizerApi::nextPreset(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_next_preset(h);
}
void FlatVisualizerApi::previousPreset(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_previous_preset(h);
}
void FlatVisualizerApi::randomPreset(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_random_preset(h);
}
bool FlatVisualizerApi::loadPreset(VisualizerEngine* h, const std::string& path) {
    VORLIND_WITH_GL(false)
    return visualizer_load_preset(h, path.c_str());
}
bool FlatVisualizerApi::loadPresetAt(VisualizerEngine* h, int index) {
    VORLIND_WITH_GL(false)
    return visualizer_load_preset_at(h, index);
}
bool FlatVisualizerApi::tryActivatePending(VisualizerEngine* h) {
    VORLIND_WITH_GL(false)
    return visualizer_try_activate_pending(h);
}
// The return value is built before the guard is destroyed, so text() copies the name while the
// scope is still entered.
std::string FlatVisualizerApi::presetName(VisualizerEngine* h) {
    VORLIND_WITH_GL(std::string())
    return text(visualizer_get_preset_name(h));
}
// Tells a missing name from an empty one, which presetName() cannot: a null from the engine gives
// false, while an empty string from it gives true and an empty name.
bool FlatVisualizerApi::activePresetName(VisualizerEngine* h, std::string& name) {
    VORLIND_WITH_GL(false)
    const char* active = visualizer_get_active_preset_name(h);
    // Assigning a null pointer to a std::string is undefined, so this test must come before the
    // assignment.
    if (active == nullptr) return false;
    name = active;
    return true;
}
std::string FlatVisualizerApi::presetPath(VisualizerEngine* h) {
    VORLIND_WITH_GL(std::string())
    return text(visualizer_get_preset_path(h));
}
// Without a context the result is 0, which looks like an ordinary index; presetCount() gives 0 in
// that case too.
int FlatVisualizerApi::currentPresetIndex(VisualizerEngine* h) {
    VORLIND_WITH_GL(0)
    return visualizer_get_current_preset_index(h);
}
int FlatVisualizerApi::presetCount(VisualizerEngine* h) {
    VORLIND_WITH_GL(0)
    return visualizer_get_preset_count(h);
}
std::string FlatVisualizerApi::presetNameAt(VisualizerEngine* h, int index) {
    VORLIND_WITH_GL(std::string())
    return text(visualizer_get_preset_name_at(h, index));
}
void FlatVisualizerApi::setPresetDuration(VisualizerEngine* h, float seconds) {
    VORLIND_WITH_GL()
    visualizer_set_preset_duration(h, seconds);
}
void FlatVisualizerApi::setAutoAdvance(VisualizerEngine* h, bool on) {
    VORLIND_WITH_GL()
    visualizer_set_auto_advance(h, on);
}
void FlatVisualizerApi::setShuffleEnabled(VisualizerEngine* h, bool on) {
    VORLIND_WITH_GL()
    visualizer_set_shuffle_enabled(h, on);
}
void FlatVisualizerApi::setTransitionsEnabled(VisualizerEngine* h, bool on) {
    VORLIND_WITH_GL()
    visualizer_set_transitions_enabled(h, on);
}

// Leaves the guard out, so pushing audio neither switches the current context nor fails for want
// of one. GlContextScope belongs to the main thread, and entering it here would tie the audio's
// caller to that thread as well.
void FlatVisualizerApi::pushAudio(VisualizerEngine* h, const float* samples, uint32_t count) {
    visualizer_push_audio(h, samples, count);
}
void FlatVisualizerApi::setAudioDelay(VisualizerEngine* h, float delayMs, int sampleRate) {
    VORLIND_WITH_GL()
    visualizer_set_audio_delay(h, delayMs, sampleRate);
}
void FlatVisualizerApi::resyncDelayBuffer(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_resync_delay_buffer(h);
}
VisualizerAudioHealth FlatVisualizerApi::audioHealth(VisualizerEngine* h) {
    VORLIND_WITH_GL(VisualizerAudioHealth{})
    VisualizerAudioHealth health{};
    // The struct is value-initialized first, so a field that the C function does not write still
    // has a defined value.
    visualizer_get_audio_health(h, &health);
    return health;
}

void FlatVisualizerApi::osdSetSettings(VisualizerEngine* h, int mode, int holdMs, int fadeMs,
                                       bool showArt, bool showText, bool showSeek, bool reserved) {
    VORLIND_WITH_GL()
    visualizer_osd_set_settings(h, mode, holdMs, fadeMs, showArt, showText, showSeek, reserved);
}
void FlatVisualizerApi::osdSetUiScale(VisualizerEngine* h, float scale) {
    VORLIND_WITH_GL()
    visualizer_osd_set_ui_scale(h, scale);
}
void FlatVisualizerApi::osdSetFonts(VisualizerEngine* h, const std::string& regular,
                                    const std::string& bold) {
    VORLIND_WITH_GL()
    visualizer_osd_set_fonts(h, regular.c_str(), bold.c_str());
}
// Four strings in a row share one type, so the compiler would not notice title and artist being
// swapped; keep the order in step with the C function.
void FlatVisualizerApi::osdSetTrack(VisualizerEngine* h, const std::string& title,
                                    const std::string& artist, const std::string& album,
                                    const std::string& trackId, bool artExpected,
                                    uint32_t durationMs) {
    VORLIND_WITH_GL()
    visualizer_osd_set_track(h, title.c_str(), artist.c_str(), album.c_str(), trackId.c_str(),
                             artExpected, durationMs);
}
void FlatVisualizerApi::osdSetPlayback(VisualizerEngine* h, int state, int positionMs,
                                       int durationMs) {
    VORLIND_WITH_GL()
    visualizer_osd_set_playback(h, state, positionMs, durationMs);
}
// The pointer carries no length, so count has to match what the caller really has behind levels.
void FlatVisualizerApi::osdSetSeekprint(VisualizerEngine* h, const float* levels, int count) {
    VORLIND_WITH_GL()
    visualizer_osd_set_seekprint(h, levels, count);
}
void FlatVisualizerApi::osdSetArt(VisualizerEngine* h, const unsigned char* rgba, uint32_t width,
                                  uint32_t height) {
    VORLIND_WITH_GL()
    visualizer_osd_set_art(h, rgba, width, height);
}
void FlatVisualizerApi::osdClear(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_osd_clear(h);
}
void FlatVisualizerApi::osdSetChip(VisualizerEngine* h, bool chip) {
    VORLIND_WITH_GL()
    visualizer_osd_set_chip(h, chip);
}
void FlatVisualizerApi::osdDemo(VisualizerEngine* h) {
    VORLIND_WITH_GL()
    visualizer_osd_demo(h);
}

// From here on the GL scope is not entered: these functions work on an AdaptiveScaler handle and
// take timings as plain numbers.
AdaptiveScaler* FlatVisualizerApi::scalerCreate(const std::string& profile) {
    return adaptive_scaler_create(profile.c_str());
}
void FlatVisualizerApi::scalerDestroy(AdaptiveScaler* s) { adaptive_scaler_destroy(s); }
// None of the three pointers is stored in this class; they go to the scaler as given.
void FlatVisualizerApi::scalerSetPersistence(AdaptiveScaler* s, void* context,
                                             AdaptiveScalerLoadFn load, AdaptiveScalerSaveFn save) {
    adaptive_scaler_set_persistence(s, context, load, save);
}
void FlatVisualizerApi::scalerConfigureRefreshRate(AdaptiveScaler* s, int hz) {
    adaptive_scaler_configure_refresh_rate(s, hz);
}
void FlatVisualizerApi::scalerSetNativeBounds(AdaptiveScaler* s, uint32_t width, uint32_t height) {
    adaptive_scaler_set_native_bounds(s, width, height);
}
uint32_t FlatVisualizerApi::scalerDrawableWidth(AdaptiveScaler* s) {
    return adaptive_scaler_get_current_drawable_width(s);
}
uint32_t FlatVisualizerApi::scalerDrawableHeight(AdaptiveScaler* s) {
    return adaptive_scaler_get_current_drawable_height(s);
}
void FlatVisualizerApi::scalerOnPresetChange(AdaptiveScaler* s, int complexity,
                                             const std::string& presetName, int totalShapes) {
    adaptive_scaler_on_preset_change(s, complexity, presetName.c_str(), totalShapes);
}
// A 0.0f that gpuFrameMs() or perVertexMs() returned for want of a context is not filtered out
// here if the caller passes it on.
void FlatVisualizerApi::scalerUpdate(AdaptiveScaler* s, float gpuMs, float frameMs,
                                     float perVertexMs) {
    adaptive_scaler_update(s, gpuMs, frameMs, perVertexMs);
}
void FlatVisualizerApi::scalerSetMaxScale(AdaptiveScaler* s, float scale) {
    adaptive_scaler_set_max_scale(s, scale);
}
bool FlatVisualizerApi::scalerIsHalfRate(AdaptiveScaler* s) {
    return adaptive_scaler_is_half_rate(s);
}
// The out pointers go through as given: this layer neither tests them for null nor writes to them
// itself. The other scalerTakePending methods work the same way.
bool FlatVisualizerApi::scalerTakePendingDrawableSize(AdaptiveScaler* s, uint32_t* width,
                                                      uint32_t* height) {
    return adaptive_scaler_take_pending_drawable_size(s, width, height);
}
bool FlatVisualizerApi::scalerTakePendingMeshScale(AdaptiveScaler* s, float* scale) {
    return adaptive_scaler_take_pending_mesh_scale(s, scale);
}
bool FlatVisualizerApi::scalerTakePendingShapeLimit(AdaptiveScaler* s, int* limit) {
    return adaptive_scaler_take_pending_shape_limit(s, limit);
}
bool FlatVisualizerApi::scalerTakePendingFrameRate(AdaptiveScaler* s, int* fps) {
    return adaptive_scaler_take_pending_frame_rate(s, fps);
}

#undef VORLIND_WITH_GL

}  // namespace vorlind
