// The now-playing overlay's flat functions, forwarded to the handle's overlay.

#include "visualizer/flat/visualizer_handle.h"

namespace {

// Borrows the overlay from the handle, which keeps ownership. Null comes back both for a null
// handle and for one whose overlay has not been set, so the functions below turn into no-ops in
// either case. The overlay belongs to the render thread, so call them from there.
visualizer::osd::OsdOverlay* overlayOf(VisualizerEngine* h) {
    return h != nullptr ? h->overlay.get() : nullptr;
}

}  // namespace

extern "C" {

void visualizer_osd_set_settings(VisualizerEngine* h, int mode, int holdMs, int fadeMs,
                                 bool showArt, bool showText, bool showSeek, bool reserved) {
    if (auto* o = overlayOf(h))
        o->setSettings(mode, holdMs, fadeMs, showArt, showText, showSeek, reserved);
}

void visualizer_osd_set_ui_scale(VisualizerEngine* h, float scale) {
    if (auto* o = overlayOf(h)) o->setUiScale(scale);
}

// The paths go on as given, null included; nothing is checked or opened at this level.
void visualizer_osd_set_fonts(VisualizerEngine* h, const char* regularPath, const char* boldPath) {
    if (auto* o = overlayOf(h)) o->setFonts(regularPath, boldPath);
}

// The duration is unsigned here but signed in visualizer_osd_set_playback, so a value above
// 2147483647 fits only this call.
void visualizer_osd_set_track(VisualizerEngine* h, const char* title, const char* artist,
                              const char* album, const char* trackId, bool artExpected,
                              uint32_t durationMs) {
    if (auto* o = overlayOf(h)) o->setTrack(title, artist, album, trackId, artExpected, durationMs);
}

void visualizer_osd_set_playback(VisualizerEngine* h, int state, int positionMs, int durationMs) {
    if (auto* o = overlayOf(h)) o->setPlayback(state, positionMs, durationMs);
}

// The count must match the array behind levels, since both are forwarded unchecked.
void visualizer_osd_set_seekprint(VisualizerEngine* h, const float* levels, int count) {
    if (auto* o = overlayOf(h)) o->setSeekprint(levels, count);
}

// Needs the engine as well as the overlay. Art sent before the engine exists is dropped, not
// queued, so the host has to send it again afterwards.
void visualizer_osd_set_art(VisualizerEngine* h, const unsigned char* rgba, uint32_t width,
                            uint32_t height) {
    // The art is a texture of the engine's renderer.
    if (h == nullptr || !h->engine) return;
    if (auto* o = overlayOf(h)) o->setArt(rgba, width, height);
}

void visualizer_osd_clear(VisualizerEngine* h) {
    if (auto* o = overlayOf(h)) o->clear();
}

void visualizer_osd_wake(VisualizerEngine* h) {
    if (auto* o = overlayOf(h)) o->wake();
}

void visualizer_osd_toggle(VisualizerEngine* h) {
    if (auto* o = overlayOf(h)) o->toggle();
}

void visualizer_osd_set_chip(VisualizerEngine* h, bool chip) {
    if (auto* o = overlayOf(h)) o->setChip(chip);
}

void visualizer_osd_demo(VisualizerEngine* h) {
    if (auto* o = overlayOf(h)) o->demo();
}

}  // extern "C"
