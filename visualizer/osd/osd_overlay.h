#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "visualizer/engine/renderer.h"
#include "visualizer/osd/now_playing_model.h"
#include "visualizer/osd/osd_draw_list.h"
#include "visualizer/osd/osd_layout.h"
#include "visualizer/osd/osd_painter.h"
#include "visualizer/osd/stb_text_provider.h"

namespace visualizer::osd {

// The now-playing overlay of one visualizer instance: model, text provider, painter, layout
// metrics and cache, and the album-art texture. The visualizer's flat interface owns one per
// handle and forwards each visualizer_osd_* call to the member of the same name; plain
// arguments are translated here. Times come from osdNowMs().
//
// Threads: every member, and the overlay pass it installs, on the thread that renders the
// visualizer. The provider's worker is its own (see StbTextProvider).
//
// Lifetime: the renderer's overlay pass refers to this object, so the renderer (with its
// pass) goes first; the overlay releases no GPU object, they go with the renderer.
class OsdOverlay {
public:
    // A model with its defaults and a provider with the platform's fallback face (when it
    // is installed). Until setFonts loads a regular face no text is measured or drawn.
    OsdOverlay();
    OsdOverlay(const OsdOverlay&) = delete;
    OsdOverlay& operator=(const OsdOverlay&) = delete;

    // Hands the renderer the overlay pass. The overlay's programs are made inside the first
    // pass, on the render thread with its context current.
    void attach(Renderer* renderer);
    // Takes the pass back from the renderer, for a host that lets the overlay go first.
    void detach();

    void setSettings(int mode, int holdMs, int fadeMs, bool showArt, bool showText, bool showSeek,
                     bool reserved);
    void setUiScale(float scale);
    void setFonts(const char* regularPath, const char* boldPath);
    void setTrack(const char* title, const char* artist, const char* album, const char* trackId,
                  bool artExpected, uint32_t durationMs);
    void setPlayback(int state, int positionMs, int durationMs);
    void setSeekprint(const float* levels, int count);
    // Rows of width × height RGBA pixels, top row first, no padding; null or an empty size
    // clears the art.
    void setArt(const unsigned char* rgba, uint32_t width, uint32_t height);
    void clear();
    void wake();
    void toggle();
    void setChip(bool chip);
    void demo();

    // What the renderer calls at the end of every frame.
    void drawPass(Renderer& renderer, uint32_t width, uint32_t height);

    NowPlayingModel& model() { return *model_; }
    StbTextProvider& textProvider() { return *textProvider_; }
    OsdPainter& painter() { return *painter_; }
    OsdLayoutMetrics& metrics() { return metrics_; }
    uint32_t artTexture() const { return artTexture_; }

    static std::vector<float> demoLevels();
    static std::vector<uint8_t> demoArt();  // 256 × 256 RGBA

private:
    void replaceArt(const unsigned char* rgba, uint32_t width, uint32_t height);

    std::unique_ptr<NowPlayingModel> model_;
    std::unique_ptr<StbTextProvider> textProvider_;
    std::unique_ptr<OsdPainter> painter_;
    OsdLayoutMetrics metrics_;
    OsdLayoutCache layoutCache_;
    Renderer* renderer_ = nullptr;  // not owned
    uint32_t artTexture_ = 0;
};

}  // namespace visualizer::osd
