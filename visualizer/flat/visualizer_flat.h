#ifndef VORLIND_VISUALIZER_FLAT_H
#define VORLIND_VISUALIZER_FLAT_H

/* The visualizer as plain C functions over two opaque handles: VisualizerEngine (one
 * visualizer: engine, GL renderer, analyzer, now-playing overlay, preset quality controller
 * and remote-control adapter) and AdaptiveScaler (driven by the host's frame loop).
 *
 * Threads: every function runs on the host's render thread, with the host's OpenGL 4.5 core
 * context current (the one that was current at visualizer_create), except
 * visualizer_push_audio, which belongs to the audio tap thread (a lock-free ring).
 *
 * Strings passed in are UTF-8 and copied before the call returns. visualizer_get_preset_name,
 * visualizer_get_active_preset_name and visualizer_get_preset_path return text owned by the
 * handle, valid until the same function runs again on it; visualizer_get_preset_name_at
 * returns text valid until the next call of it or a new preset folder.
 *
 * Null handles: visualizer_destroy, visualizer_viz_controller, visualizer_get_audio_health,
 * visualizer_compile_builtin_shaders_from_source, the preset-quality functions and
 * adaptive_scaler_destroy accept one and give the neutral result noted beside them; so do the
 * visualizer_osd_* functions (nothing happens). Every other call needs a live handle. */

#include <stdbool.h>
#include <stdint.h>

/* The companion's player::VizController, opaque to C. */
#ifdef __cplusplus
namespace player {
class VizController;
}
typedef player::VizController VisualizerVizController;
extern "C" {
#else
typedef struct VisualizerVizController VisualizerVizController;
#endif

typedef struct VisualizerEngine VisualizerEngine;
typedef struct AdaptiveScaler AdaptiveScaler;

/* Where a frame ends: a framebuffer object of the host's context (0: its default framebuffer)
 * of that size in pixels. Row 0 of the framebuffer is the top of the picture. */
typedef struct VisualizerGlTarget {
    uint32_t framebuffer;
    uint32_t width;
    uint32_t height;
} VisualizerGlTarget;

typedef struct VisualizerAudioHealth {
    float tapPeak;
    float bass;
    float mid;
    float treb;
    float fifoFillPercent;
    float fifoTargetPercent;
    uint32_t starvedFrames;
    uint32_t analyzedFrames;
    uint8_t starvePercent;
    bool delayActive;
} VisualizerAudioHealth;

/* ---- Creation, rendering and sizes ---------------------------------------------------- */

/* Runs on the GL context current on the calling thread; null when there is none usable
 * (no OpenGL 4.5 core, or a context of another share group already hosts a visualizer). */
VisualizerEngine* visualizer_create(void* device);
/* mode 1: the legacy shader translator; anything else the syntax-tree one. */
VisualizerEngine* visualizer_create_with_mode(void* device, int mode);
void visualizer_destroy(VisualizerEngine* h); /* null: nothing */
bool visualizer_init(VisualizerEngine* h, uint32_t width, uint32_t height);
void visualizer_resize(VisualizerEngine* h, uint32_t width, uint32_t height);
void visualizer_resize_output(VisualizerEngine* h, uint32_t width, uint32_t height);
void visualizer_resize_smooth(VisualizerEngine* h, uint32_t width, uint32_t height);
/* One frame into the target (null target: the renderer's own output). */
void visualizer_render_frame(VisualizerEngine* h, const VisualizerGlTarget* target);
/* From the next frame on the overlay is drawn into a layer of its own, the host's framebuffer
 * at the layer's size (the overlay laid out for it), cleared to transparent every frame and
 * premultiplied, for the host to lay over the picture once it has scaled that; null: the
 * overlay is drawn over the picture, as by default. */
void visualizer_set_overlay_target(VisualizerEngine* h, const VisualizerGlTarget* target);
/* The built-in shaders are compiled in; false for every directory (null handle too). */
bool visualizer_compile_builtin_shaders_from_source(VisualizerEngine* h, const char* directory);
/* The picture drawn at the render size, scaled up to an output of this size and sharpened by
 * `sharpness`; where frames are drawn on the processor (visualizer_renders_in_software) it is
 * scaled linearly and not sharpened, which there would cost more than the picture. */
void visualizer_enable_cas_upscale(VisualizerEngine* h, uint32_t outputWidth, uint32_t outputHeight,
                                   float sharpness);
void visualizer_disable_cas_upscale(VisualizerEngine* h);
float visualizer_get_gpu_frame_ms(VisualizerEngine* h);
/* Whether the renderer draws on the processor (a software rasteriser), where a frame costs
 * processor time rather than GPU time. */
bool visualizer_renders_in_software(VisualizerEngine* h);
uint32_t visualizer_get_render_width(VisualizerEngine* h);
uint32_t visualizer_get_render_height(VisualizerEngine* h);
uint32_t visualizer_get_uniform_preset_width(VisualizerEngine* h);
uint32_t visualizer_get_uniform_preset_height(VisualizerEngine* h);
float visualizer_get_uniform_aspect_x(VisualizerEngine* h);
float visualizer_get_uniform_aspect_y(VisualizerEngine* h);
float visualizer_get_per_vertex_ms(VisualizerEngine* h);
int visualizer_get_preset_complexity(VisualizerEngine* h);
void visualizer_set_mesh_scale(VisualizerEngine* h, float scale);
void visualizer_set_shape_instance_limit(VisualizerEngine* h, int limit);
int visualizer_get_total_shape_instances(VisualizerEngine* h);
void visualizer_set_fixed_timestep(VisualizerEngine* h, float seconds);
void visualizer_set_iteration_scale(VisualizerEngine* h, float scale);
/* Tests: clocks and random sources reset to a reproducible start (with a fixed time step). */
void visualizer_reset_for_test(VisualizerEngine* h, uint32_t seed);

/* ---- Audio ----------------------------------------------------------------------------- */

/* Interleaved stereo floats; the audio tap thread's one function. */
void visualizer_push_audio(VisualizerEngine* h, const float* samples, uint32_t count);
void visualizer_set_audio_delay(VisualizerEngine* h, float delayMs, int sampleRate);
void visualizer_flush_delay_buffer(VisualizerEngine* h);
void visualizer_resync_delay_buffer(VisualizerEngine* h);
/* null out: nothing; otherwise zeroed, then filled when there is a handle. */
void visualizer_get_audio_health(VisualizerEngine* h, VisualizerAudioHealth* out);

/* ---- Presets and navigation ------------------------------------------------------------ */

void visualizer_set_preset_directory(VisualizerEngine* h, const char* path);
void visualizer_set_restore_preset(VisualizerEngine* h, const char* name); /* null: "" */
void visualizer_start_first_preset(VisualizerEngine* h);
void visualizer_next_preset(VisualizerEngine* h);
void visualizer_previous_preset(VisualizerEngine* h);
void visualizer_random_preset(VisualizerEngine* h);
bool visualizer_load_preset(VisualizerEngine* h, const char* path);
bool visualizer_load_preset_at(VisualizerEngine* h, int index);
/* Every frame before visualizer_render_frame; true when a preset was activated. A preset asked
 * for (loaded, picked by index, next, previous) is built on a thread of its own, then activated
 * by the first call that finds its first frame's draws rehearsed (so that its first frame costs
 * about what its later ones do). The rehearsals run in the frames drawn meanwhile, and a built
 * preset waits for them at most 3 s from the first call that found it built: a host that draws
 * nothing and only calls this sees the preset activated then. Requests less than 150 ms apart
 * build only the last one. The first preset waits the same way, black frames drawn meanwhile;
 * one whose rehearsal is not done by then has the rest built in the next frame drawn (hundreds
 * of milliseconds on a loaded machine), behind black, and is activated by the call after it
 * (by the next call, when no frame was drawn), so that its first frame costs no more than the
 * ones after it. */
bool visualizer_try_activate_pending(VisualizerEngine* h);
const char* visualizer_get_preset_name(VisualizerEngine* h);
const char* visualizer_get_active_preset_name(VisualizerEngine* h);
const char* visualizer_get_preset_path(VisualizerEngine* h);
int visualizer_get_preset_count(VisualizerEngine* h);
int visualizer_get_current_preset_index(VisualizerEngine* h);
const char* visualizer_get_preset_name_at(VisualizerEngine* h, int index);
void visualizer_set_preset_sort_mode(VisualizerEngine* h, int mode); /* 1: natural */
int visualizer_get_preset_sort_mode(VisualizerEngine* h);
int visualizer_get_sorted_preset_index(VisualizerEngine* h, int position);
void visualizer_set_preset_duration(VisualizerEngine* h, float seconds);
void visualizer_set_auto_advance(VisualizerEngine* h, bool enabled);
void visualizer_set_shuffle_enabled(VisualizerEngine* h, bool enabled);
void visualizer_set_transitions_enabled(VisualizerEngine* h, bool enabled);
void visualizer_set_lookahead_enabled(VisualizerEngine* h, bool enabled);
void visualizer_set_preset_blacklist(VisualizerEngine* h, const char** names, int count);
/* The remote-control adapter (a player::VizController*), owned by the handle; null for a
 * null handle. Detach it from any server before visualizer_destroy. */
VisualizerVizController* visualizer_viz_controller(VisualizerEngine* h);

/* ---- Preset quality (null handle: the value after the colon) --------------------------- */

bool visualizer_load_preset_costs(VisualizerEngine* h, const char* path); /* false */
/* The calibration is kept under `key` in the visualizer's settings file of the user's
 * configuration folder. */
void visualizer_attach_preset_calibration(VisualizerEngine* h, const char* key);       /* nothing */
int visualizer_set_preset_cost_limit(VisualizerEngine* h, int limit);                  /* 0 */
int visualizer_get_auto_preset_cost_limit(VisualizerEngine* h);                        /* 60 */
int visualizer_get_preset_offered_count_at(VisualizerEngine* h, int limit, int total); /* total */
int visualizer_get_preset_offered_count(VisualizerEngine* h, int total);               /* total */
int visualizer_get_preset_calibration_count(VisualizerEngine* h);                      /* 0 */
bool visualizer_is_preset_offered(VisualizerEngine* h, const char* name);              /* true */
void visualizer_record_calibration_frame(VisualizerEngine* h, AdaptiveScaler* s,
                                         const char* presetName, bool countAtHalfRate,
                                         bool sampling, float frameMs); /* nothing */
void visualizer_flush_preset_calibration(VisualizerEngine* h);          /* nothing */
void visualizer_reset_preset_calibration_window(VisualizerEngine* h);   /* nothing */

/* ---- Palette tint ---------------------------------------------------------------------- */

void visualizer_set_album_palette(VisualizerEngine* h, const float* rgb, int count);
void visualizer_set_tint_intensity(VisualizerEngine* h, float intensity);
void visualizer_set_tint_split(VisualizerEngine* h, float position);

/* ---- Now-playing overlay ------------------------------------------------------------- */

void visualizer_osd_set_settings(VisualizerEngine* h, int mode, int holdMs, int fadeMs,
                                 bool showArt, bool showText, bool showSeek, bool reserved);
void visualizer_osd_set_ui_scale(VisualizerEngine* h, float scale);
void visualizer_osd_set_fonts(VisualizerEngine* h, const char* regularPath, const char* boldPath);
void visualizer_osd_set_track(VisualizerEngine* h, const char* title, const char* artist,
                              const char* album, const char* trackId, bool artExpected,
                              uint32_t durationMs);
void visualizer_osd_set_playback(VisualizerEngine* h, int state, int positionMs, int durationMs);
void visualizer_osd_set_seekprint(VisualizerEngine* h, const float* levels, int count);
/* width x height RGBA pixels, top row first, no row padding; null or an empty size clears. */
void visualizer_osd_set_art(VisualizerEngine* h, const unsigned char* rgba, uint32_t width,
                            uint32_t height);
void visualizer_osd_clear(VisualizerEngine* h);
void visualizer_osd_wake(VisualizerEngine* h);
void visualizer_osd_toggle(VisualizerEngine* h);
void visualizer_osd_set_chip(VisualizerEngine* h, bool chip);
void visualizer_osd_demo(VisualizerEngine* h);

/* ---- Adaptive scaler (every function but destroy needs a scaler) ----------------------- */

typedef bool (*AdaptiveScalerLoadFn)(void* context, const char* profile, const char* presetName,
                                     int* resolutionStep, int* meshStep, bool* halfRate);
typedef void (*AdaptiveScalerSaveFn)(void* context, const char* profile, const char* presetName,
                                     int resolutionStep, int meshStep, bool halfRate);

AdaptiveScaler* adaptive_scaler_create(const char* profile); /* null: "" */
void adaptive_scaler_destroy(AdaptiveScaler* s);             /* null: nothing */
void adaptive_scaler_set_persistence(AdaptiveScaler* s, void* context, AdaptiveScalerLoadFn load,
                                     AdaptiveScalerSaveFn save);
void adaptive_scaler_configure_refresh_rate(AdaptiveScaler* s, int hz);
void adaptive_scaler_set_native_bounds(AdaptiveScaler* s, uint32_t width, uint32_t height);
void adaptive_scaler_on_preset_change(AdaptiveScaler* s, int complexity, const char* presetName,
                                      int totalShapeInstances);
void adaptive_scaler_update(AdaptiveScaler* s, float gpuMs, float frameMs, float perVertexMs);
/* The largest render scale the scaler may step to (its steps at most `scale`). */
void adaptive_scaler_set_max_scale(AdaptiveScaler* s, float scale);
/* Each output is written only when something was pending and its pointer is not null. */
bool adaptive_scaler_take_pending_drawable_size(AdaptiveScaler* s, uint32_t* width,
                                                uint32_t* height);
bool adaptive_scaler_take_pending_mesh_scale(AdaptiveScaler* s, float* scale);
bool adaptive_scaler_take_pending_shape_limit(AdaptiveScaler* s, int* limit);
bool adaptive_scaler_take_pending_frame_rate(AdaptiveScaler* s, int* fps);
int adaptive_scaler_get_current_resolution_step(AdaptiveScaler* s);
int adaptive_scaler_get_current_mesh_step(AdaptiveScaler* s);
float adaptive_scaler_get_current_scale(AdaptiveScaler* s);
float adaptive_scaler_get_current_mesh_scale(AdaptiveScaler* s);
int adaptive_scaler_get_shape_instance_limit(AdaptiveScaler* s);
int adaptive_scaler_get_total_shape_instances(AdaptiveScaler* s);
bool adaptive_scaler_is_half_rate(AdaptiveScaler* s);
float adaptive_scaler_get_smoothed_frame_ms(AdaptiveScaler* s);
float adaptive_scaler_get_smoothed_per_vertex_ms(AdaptiveScaler* s);
uint32_t adaptive_scaler_get_current_drawable_width(AdaptiveScaler* s);
uint32_t adaptive_scaler_get_current_drawable_height(AdaptiveScaler* s);

#ifdef __cplusplus
}
#endif

#endif /* VORLIND_VISUALIZER_FLAT_H */
