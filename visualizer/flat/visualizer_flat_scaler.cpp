// The adaptive scaler's flat functions: plain values in and out, the host's two callbacks
// wrapped into the scaler's persistence.

#include <string>

#include "visualizer/flat/visualizer_handle.h"

extern "C" {

// The caller owns the result and must release it with adaptive_scaler_destroy. A null profile is
// replaced by an empty string before it reaches the constructor.
AdaptiveScaler* adaptive_scaler_create(const char* profile) {
    return new AdaptiveScaler(profile != nullptr ? profile : "");
}

// Null is accepted, since deleting a null pointer does nothing. No other function here may be
// given the pointer afterwards.
void adaptive_scaler_destroy(AdaptiveScaler* s) { delete s; }

// Wraps the host's C callbacks in closures the scaler can hold. The context is stored as a bare
// pointer and handed back on each call, so the host must keep it valid for as long as the scaler
// may load or save. A null callback leaves its member unset, and the new pair is handed over as a
// whole, even when both are null.
void adaptive_scaler_set_persistence(AdaptiveScaler* s, void* context, AdaptiveScalerLoadFn load,
                                     AdaptiveScalerSaveFn save) {
    visualizer::AdaptiveScalerPersistence persistence;
    if (load != nullptr) {
        // Captures by value, because the closure runs after this function's parameters are gone.
        persistence.load = [context, load](const std::string& profile,
                                           const std::string& presetName,
                                           visualizer::AdaptiveScalerCacheEntry& entry) {
            // The host writes into these locals first, so a failed load leaves the entry
            // untouched, and any value that a successful load does not fill in reads as 0 or
            // false.
            int resolution = 0;
            int mesh = 0;
            bool half = false;
            if (!load(context, profile.c_str(), presetName.c_str(), &resolution, &mesh, &half)) {
                return false;
            }
            entry.resolutionStep = resolution;
            entry.meshStep = mesh;
            entry.halfRate = half;
            return true;
        };
    }
    if (save != nullptr) {
        persistence.save = [context, save](const std::string& profile,
                                           const std::string& presetName,
                                           const visualizer::AdaptiveScalerCacheEntry& entry) {
            // The text pointers are borrowed from the scaler's strings, so a host that wants to
            // keep a name must copy it during the call.
            save(context, profile.c_str(), presetName.c_str(), entry.resolutionStep, entry.meshStep,
                 entry.halfRate);
        };
    }
    s->setPersistence(std::move(persistence));
}

void adaptive_scaler_configure_refresh_rate(AdaptiveScaler* s, int hz) {
    s->configureForRefreshRate(hz);
}

void adaptive_scaler_set_max_scale(AdaptiveScaler* s, float scale) { s->setMaxScale(scale); }

void adaptive_scaler_set_native_bounds(AdaptiveScaler* s, uint32_t width, uint32_t height) {
    s->setNativeBounds(width, height);
}

void adaptive_scaler_on_preset_change(AdaptiveScaler* s, int complexity, const char* presetName,
                                      int totalShapeInstances) {
    s->onPresetChange(complexity, presetName != nullptr ? presetName : "", totalShapeInstances);
}

void adaptive_scaler_update(AdaptiveScaler* s, float gpuMs, float frameMs, float perVertexMs) {
    s->update(gpuMs, frameMs, perVertexMs);
}

// True means a size was pending and has been written out; on false the outputs keep their old
// contents. Either output may be null, but the take has happened by then, so that half of the size
// is dropped here.
bool adaptive_scaler_take_pending_drawable_size(AdaptiveScaler* s, uint32_t* width,
                                                uint32_t* height) {
    uint32_t w = 0;
    uint32_t h = 0;
    if (!s->takePendingDrawableSize(w, h)) return false;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return true;
}

// The local stands in for the output, so a null scale still takes the pending value and returns
// true.
bool adaptive_scaler_take_pending_mesh_scale(AdaptiveScaler* s, float* scale) {
    float value = 0.0f;
    if (!s->takePendingMeshScale(value)) return false;
    if (scale != nullptr) *scale = value;
    return true;
}

bool adaptive_scaler_take_pending_shape_limit(AdaptiveScaler* s, int* limit) {
    int value = 0;
    if (!s->takePendingShapeLimit(value)) return false;
    if (limit != nullptr) *limit = value;
    return true;
}

// Test the result before using fps, which is written only on true.
bool adaptive_scaler_take_pending_frame_rate(AdaptiveScaler* s, int* fps) {
    int value = 0;
    if (!s->takePendingFrameRate(value)) return false;
    if (fps != nullptr) *fps = value;
    return true;
}

int adaptive_scaler_get_current_resolution_step(AdaptiveScaler* s) { return s->resolutionStep(); }

// Calibration counts a frame's detail as intact only while this is above 0 and the shape limit is
// 0.
int adaptive_scaler_get_current_mesh_step(AdaptiveScaler* s) { return s->meshStep(); }

float adaptive_scaler_get_current_scale(AdaptiveScaler* s) { return s->resolutionScale(); }

float adaptive_scaler_get_current_mesh_scale(AdaptiveScaler* s) { return s->meshScale(); }

// A limit of 0 is the value that visualizer_record_calibration_frame requires for intact detail.
int adaptive_scaler_get_shape_instance_limit(AdaptiveScaler* s) { return s->shapeLimit(); }

int adaptive_scaler_get_total_shape_instances(AdaptiveScaler* s) {
    return s->totalShapeInstances();
}

bool adaptive_scaler_is_half_rate(AdaptiveScaler* s) { return s->halfRate(); }

float adaptive_scaler_get_smoothed_frame_ms(AdaptiveScaler* s) { return s->smoothedFrameMs(); }

float adaptive_scaler_get_smoothed_per_vertex_ms(AdaptiveScaler* s) {
    return s->smoothedPerVertexMs();
}

// The same width that calibration multiplies by the drawable height to get a frame's current
// megapixels.
uint32_t adaptive_scaler_get_current_drawable_width(AdaptiveScaler* s) {
    return s->drawableWidth();
}

uint32_t adaptive_scaler_get_current_drawable_height(AdaptiveScaler* s) {
    return s->drawableHeight();
}

}  // extern "C"
