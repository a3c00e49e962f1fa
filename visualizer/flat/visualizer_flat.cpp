// Creation, frames, sizes, audio, presets and tint of the visualizer's flat interface.

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"
#include "visualizer/engine/audio_analyzer.h"
#include "visualizer/flat/flat_rules.h"
#include "visualizer/flat/visualizer_handle.h"

namespace {

constexpr const char* kTag = "Viz";

}  // namespace

extern "C" {

// ---- Creation, rendering and sizes -------------------------------------------------------

VisualizerEngine* visualizer_create(void* device) { return visualizer_create_with_mode(device, 0); }

// The renderer is tried first, so a failure returns before a handle exists. Until release() each
// part is held by a unique_ptr, so an exception on the way frees what was already built.
VisualizerEngine* visualizer_create_with_mode(void* /*device*/, int mode) {
    // The GL renderer needs no device object: it runs on the host's current context.
    auto renderer = std::make_unique<visualizer::gl::GlRenderer>();
    if (!renderer->initOnCurrentContext()) {
        logError(kTag, "No usable OpenGL 4.5 core context is current: no visualizer");
        return nullptr;
    }
    auto h = std::make_unique<VisualizerEngine>();
    // Taken before the move below empties the unique_ptr. The engine owns the renderer from then
    // on, and this plain pointer is good only while h->engine lives.
    h->renderer = renderer.get();
    h->engine = std::make_unique<visualizer::MilkDropEngine>(
        std::make_unique<visualizer::AvTxAudioAnalyzer>(), std::move(renderer),
        mode == 1 ? visualizer::TranslatorMode::Legacy : visualizer::TranslatorMode::SyntaxTree);
    h->overlay = std::make_unique<visualizer::osd::OsdOverlay>();
    h->overlay->attach(h->renderer);
    // Ownership passes to the caller, who gives it back through visualizer_destroy.
    return h.release();
}

void visualizer_destroy(VisualizerEngine* h) {
    if (h == nullptr) return;
    // The adapter before the engine it points at; the engine (with the renderer and its overlay
    // pass) before the quality controller and the overlay, which the members' order then takes.
    h->vizController.reset();
    // The engine destroys the renderer on the next line, so the plain pointer is cleared first and
    // never dangles while the other members go.
    h->renderer = nullptr;
    h->engine.reset();
    delete h;
}

// visualizer_create does not make this call, so the host makes it with the first size and checks
// the result.
bool visualizer_init(VisualizerEngine* h, uint32_t width, uint32_t height) {
    return h->engine->init(width, height);
}

void visualizer_resize(VisualizerEngine* h, uint32_t width, uint32_t height) {
    h->engine->resize(width, height);
}

void visualizer_resize_output(VisualizerEngine* h, uint32_t width, uint32_t height) {
    h->engine->resizeOutput(width, height);
}

void visualizer_resize_smooth(VisualizerEngine* h, uint32_t width, uint32_t height) {
    h->engine->resizeSmooth(width, height);
}

// The output is set again for every frame, so a target holds for one call only and a null target
// undoes the one before.
void visualizer_render_frame(VisualizerEngine* h, const VisualizerGlTarget* target) {
    if (target != nullptr) {
        h->renderer->setHostOutput(target->framebuffer, target->width, target->height);
    } else {
        // The zero size marks the absence of a target, not the zero framebuffer: framebuffer 0
        // with a real size is the host's default framebuffer.
        h->renderer->setHostOutput(0, 0, 0);
    }
    h->engine->renderFrame();
    // Published after the frame, because the engine performs navigation requests while it renders;
    // remote readers then see the outcome of this frame.
    h->publishActiveName();
}

// Unlike the frame's target, this one stays in force until the next call here, since
// visualizer_render_frame does not touch it.
void visualizer_set_overlay_target(VisualizerEngine* h, const VisualizerGlTarget* target) {
    if (target != nullptr) {
        h->renderer->setOverlayTarget(target->framebuffer, target->width, target->height);
    } else {
        h->renderer->setOverlayTarget(0, 0, 0);
    }
}

bool visualizer_compile_builtin_shaders_from_source(VisualizerEngine* h, const char* directory) {
    // The GL renderer's built-in shaders are compiled into the program; there is nothing to
    // rebuild from a folder.
    (void)h;
    (void)directory;
    return false;
}

void visualizer_enable_cas_upscale(VisualizerEngine* h, uint32_t outputWidth, uint32_t outputHeight,
                                   float sharpness) {
    h->renderer->enableUpscale(outputWidth, outputHeight, sharpness);
}

void visualizer_disable_cas_upscale(VisualizerEngine* h) { h->renderer->disableUpscale(); }

float visualizer_get_gpu_frame_ms(VisualizerEngine* h) { return h->renderer->getLastGpuFrameMs(); }

bool visualizer_renders_in_software(VisualizerEngine* h) { return h->renderer->drawsInSoftware(); }

uint32_t visualizer_get_render_width(VisualizerEngine* h) { return h->renderer->getWidth(); }

uint32_t visualizer_get_render_height(VisualizerEngine* h) { return h->renderer->getHeight(); }

// Comes from the preset on screen and not from the renderer, so do not take it to equal
// visualizer_get_render_width.
uint32_t visualizer_get_uniform_preset_width(VisualizerEngine* h) {
    return h->engine->presetOnScreen().builtWidth;
}

uint32_t visualizer_get_uniform_preset_height(VisualizerEngine* h) {
    return h->engine->presetOnScreen().builtHeight;
}

// At least one of the two aspects is 1. A preset built at 1080 x 1920 gives 0.5625 here and 1 for
// y; a size of 0 x 0 gives 1 for both.
float visualizer_get_uniform_aspect_x(VisualizerEngine* h) {
    return visualizer::flat_rules::uniformAspectX(h->engine->presetOnScreen().builtWidth,
                                                  h->engine->presetOnScreen().builtHeight);
}

// The landscape counterpart: 1920 x 1080 gives 0.5625 here and 1 for x.
float visualizer_get_uniform_aspect_y(VisualizerEngine* h) {
    return visualizer::flat_rules::uniformAspectY(h->engine->presetOnScreen().builtWidth,
                                                  h->engine->presetOnScreen().builtHeight);
}

float visualizer_get_per_vertex_ms(VisualizerEngine* h) {
    return h->engine->perVertexMilliseconds();
}

int visualizer_get_preset_complexity(VisualizerEngine* h) { return h->engine->presetComplexity(); }

void visualizer_set_mesh_scale(VisualizerEngine* h, float scale) { h->engine->setMeshScale(scale); }

void visualizer_set_shape_instance_limit(VisualizerEngine* h, int limit) {
    h->engine->setShapeInstanceLimit(limit);
}

int visualizer_get_total_shape_instances(VisualizerEngine* h) {
    return h->engine->getTotalShapeInstances();
}

void visualizer_set_fixed_timestep(VisualizerEngine* h, float seconds) {
    h->engine->setFixedTimestep(seconds);
}

// The engine receives a value within 0..1 only: 1.5 becomes 1, -0.2 becomes 0, and NaN becomes 1.
void visualizer_set_iteration_scale(VisualizerEngine* h, float scale) {
    h->engine->setIterationScale(visualizer::flat_rules::iterationScale(scale));
}

// The step of 1/60 s replaces an earlier visualizer_set_fixed_timestep and stays in force
// afterwards, so a test that wants another step sets it after this call.
void visualizer_reset_for_test(VisualizerEngine* h, uint32_t seed) {
    h->engine->setFixedTimestep(1.0 / 60.0);
    h->engine->resetForTest(seed);
    h->engine->restartPresetClock();
}

// ---- Audio ------------------------------------------------------------------------------

void visualizer_push_audio(VisualizerEngine* h, const float* samples, uint32_t count) {
    // Runs on the audio tap thread while the render thread uses the same handle, so it goes to the
    // audio inputs alone. Writing a plain handle field here would be a data race.
    h->engine->audioInputs().push(samples, count);
}

void visualizer_set_audio_delay(VisualizerEngine* h, float delayMs, int sampleRate) {
    h->engine->audioInputs().setDelayMs(delayMs, sampleRate);
}

void visualizer_flush_delay_buffer(VisualizerEngine* h) { h->engine->audioInputs().flush(); }

void visualizer_resync_delay_buffer(VisualizerEngine* h) { h->engine->audioInputs().resync(); }

void visualizer_get_audio_health(VisualizerEngine* h, VisualizerAudioHealth* out) {
    if (out == nullptr) return;
    *out = VisualizerAudioHealth{};
    if (h == nullptr || !h->engine) return;
    // Two structs share this name: the engine's in the visualizer namespace and the C one of the
    // public header. They are copied field by field, so a new field has to be added to both and
    // here.
    const visualizer::VisualizerAudioHealth health = h->engine->audioInputs().health();
    out->tapPeak = health.tapPeak;
    out->bass = health.bass;
    out->mid = health.mid;
    out->treb = health.treb;
    out->fifoFillPercent = health.fifoFillPercent;
    out->fifoTargetPercent = health.fifoTargetPercent;
    out->starvedFrames = health.starvedFrames;
    out->analyzedFrames = health.analyzedFrames;
    out->starvePercent = health.starvePercent;
    out->delayActive = health.delayActive;
}

// ---- Presets and navigation ---------------------------------------------------------------

void visualizer_set_preset_directory(VisualizerEngine* h, const char* path) {
    // A null path is passed on as an empty one. A new folder also ends the life of text returned
    // by visualizer_get_preset_name_at.
    h->engine->setPresetDirectory(path != nullptr ? path : "");
}

void visualizer_set_restore_preset(VisualizerEngine* h, const char* name) {
    h->engine->navigation().setRestoreName(name != nullptr ? name : "");
}

// Publishes at once, so remote readers need not wait for the next frame to learn of a change made
// here.
void visualizer_start_first_preset(VisualizerEngine* h) {
    h->engine->startFirstPreset();
    h->publishActiveName();
}

// Only leaves a request. The preset is built on another thread and shown after
// visualizer_try_activate_pending activates it, so the name on screen does not change here.
void visualizer_next_preset(VisualizerEngine* h) { h->engine->navigation().next(); }

void visualizer_previous_preset(VisualizerEngine* h) { h->engine->navigation().previous(); }

void visualizer_random_preset(VisualizerEngine* h) { h->engine->navigation().random(); }

// A null path gives false without reaching the engine. The name is published either way, and it
// can still be the old one while the loaded preset waits for activation.
bool visualizer_load_preset(VisualizerEngine* h, const char* path) {
    const bool loaded = path != nullptr && h->engine->loadPresetFromFile(path);
    h->publishActiveName();
    return loaded;
}

// Takes an index in the deck, not a position in the sorted order;
// visualizer_get_sorted_preset_index converts one into the other.
bool visualizer_load_preset_at(VisualizerEngine* h, int index) {
    return h->engine->navigation().requestIndex(index);
}

// An activation can change the active name before any frame is drawn, so it is published here as
// well as after rendering.
bool visualizer_try_activate_pending(VisualizerEngine* h) {
    const bool activated = h->engine->tryActivatePending();
    h->publishActiveName();
    return activated;
}

// The text is copied into the handle so that the pointer stays good when navigation moves on. This
// is navigation's current preset, which can differ from the active one while a request is pending.
const char* visualizer_get_preset_name(VisualizerEngine* h) {
    h->presetNameBuffer = h->engine->navigation().currentName();
    return h->presetNameBuffer.c_str();
}

// Has a buffer of its own, so a caller can hold this text and that of visualizer_get_preset_name
// together and compare them.
const char* visualizer_get_active_preset_name(VisualizerEngine* h) {
    h->activePresetNameBuffer = h->engine->getActivePresetName();
    return h->activePresetNameBuffer.c_str();
}

const char* visualizer_get_preset_path(VisualizerEngine* h) {
    h->presetPathBuffer = h->engine->navigation().currentPath();
    return h->presetPathBuffer.c_str();
}

int visualizer_get_preset_count(VisualizerEngine* h) {
    return h->engine->navigation().deck().presetCount();
}

int visualizer_get_current_preset_index(VisualizerEngine* h) {
    return h->engine->navigation().deck().currentIndex();
}

// No copy is kept in the handle: this relies on nameAt returning a reference to a string that
// navigation holds. If it returned by value, the pointer would dangle as soon as the call ended.
const char* visualizer_get_preset_name_at(VisualizerEngine* h, int index) {
    return h->engine->navigation().nameAt(index).c_str();
}

// Modes other than 1 count as 0. A change of order gives positions a new meaning, so indices
// looked up by position before it should be looked up again.
void visualizer_set_preset_sort_mode(VisualizerEngine* h, int mode) {
    // The deck rebuilds its sorted index only when the ordering changes.
    h->engine->navigation().deck().setSortMode(mode == 1 ? 1 : 0);
}

int visualizer_get_preset_sort_mode(VisualizerEngine* h) {
    return h->engine->navigation().deck().sortMode() == 1 ? 1 : 0;
}

// The remote-control adapter treats a negative result as no preset; check for it before passing
// the index on.
int visualizer_get_sorted_preset_index(VisualizerEngine* h, int position) {
    return h->engine->navigation().deck().sortedIndexAt(position);
}

void visualizer_set_preset_duration(VisualizerEngine* h, float seconds) {
    h->engine->switchSettings().setPresetDuration(seconds);
}

void visualizer_set_auto_advance(VisualizerEngine* h, bool enabled) {
    h->engine->switchSettings().setAutoAdvance(enabled);
}

void visualizer_set_shuffle_enabled(VisualizerEngine* h, bool enabled) {
    h->engine->navigation().deck().setShuffleEnabled(enabled);
}

void visualizer_set_transitions_enabled(VisualizerEngine* h, bool enabled) {
    h->engine->switchSettings().setTransitionsEnabled(enabled);
}

void visualizer_set_lookahead_enabled(VisualizerEngine* h, bool enabled) {
    h->engine->switchSettings().setLookaheadEnabled(enabled);
}

// Names are copied, so the caller's array may go after the call. Null entries are skipped, and a
// null array or a count of 0 or less still hands on an empty list.
void visualizer_set_preset_blacklist(VisualizerEngine* h, const char** names, int count) {
    std::vector<std::string> list;
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) {
            if (names[i] != nullptr) list.emplace_back(names[i]);
        }
    }
    h->engine->navigation().deck().setBlacklist(list);
}

// Built on the first call and kept, so later calls return the same pointer. It refers to the
// engine and to the handle's published name, so it must not be used after visualizer_destroy.
VisualizerVizController* visualizer_viz_controller(VisualizerEngine* h) {
    if (h == nullptr || !h->engine) return nullptr;
    if (!h->vizController) {
        h->vizController =
            std::make_unique<visualizer::MilkDropVizController>(h->engine.get(), &h->activeName);
    }
    return h->vizController.get();
}

// ---- Palette tint -----------------------------------------------------------------------

void visualizer_set_album_palette(VisualizerEngine* h, const float* rgb, int count) {
    // The tint setters keep nothing in the handle: the values go to the engine's tint object and
    // are gone with the engine.
    h->engine->tint().setAlbumPalette(rgb, count);
}

void visualizer_set_tint_intensity(VisualizerEngine* h, float intensity) {
    h->engine->tint().setIntensity(intensity);
}

void visualizer_set_tint_split(VisualizerEngine* h, float position) {
    h->engine->tint().setSplitScreen(position);
}

}  // extern "C"
