/*
 * Connects the host's calls to the on-screen display: setters store track, playback, levels and
 * settings in the model, and a pass registered with the renderer draws them. In that pass the
 * model gives a snapshot for the current time, the layout cache turns it into a draw list, and the
 * painter draws the list with the current art texture. Art differs from the other inputs, as it
 * becomes a texture at once and therefore needs an attached renderer.
 */
#include "visualizer/osd/osd_overlay.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/foundation/logger.h"
#include "visualizer/osd/osd_clock.h"
#include "visualizer/osd/system_fonts.h"

namespace visualizer::osd {
namespace {

constexpr const char* kTag = "OSD";

// Host strings may be null, and a null passed to a %s in the log calls would be undefined.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Host times arrive as signed integers; a negative one means "none", never a huge value.
uint32_t unsignedMs(int value) { return value > 0 ? static_cast<uint32_t>(value) : 0u; }

}  // namespace

// The painter is given a raw pointer to the text provider. Members are initialised in the order
// the class declares them, not the order written here, so textProvider_ has to be declared before
// painter_.
OsdOverlay::OsdOverlay()
    : model_(std::make_unique<NowPlayingModel>()),
      textProvider_(std::make_unique<StbTextProvider>()),
      painter_(std::make_unique<OsdPainter>(textProvider_.get())) {
    const std::string fallback = findSystemFont(kOverlayFallbackFamily, false);
    if (!fallback.empty()) {
        textProvider_->addFallback(fallback);
    }
}

void OsdOverlay::attach(Renderer* renderer) {
    renderer_ = renderer;
    if (renderer_ != nullptr) {
        // The callback holds a bare this, so the overlay must stay alive until detach has removed
        // the pass.
        renderer_->setOverlayPass([this](Renderer& target, uint32_t width, uint32_t height) {
            drawPass(target, width, height);
        });
    }
}

void OsdOverlay::detach() {
    if (renderer_ != nullptr) {
        renderer_->setOverlayPass(nullptr);
        renderer_ = nullptr;
    }
}

void OsdOverlay::drawPass(Renderer& renderer, uint32_t width, uint32_t height) {
    // The programs are made here, with the render thread's context current, even while the
    // overlay is hidden, so that its first appearance does not wait for them.
    if (!painter_->ensureResources(renderer)) {
        return;
    }
    const uint64_t now = osdNowMs();
    // One time value serves both the snapshot and the painting, so a frame shows a single moment.
    const NowPlayingSnapshot snap = model_->snapshot(now);
    if (!snap.visible) {
        return;
    }
    // Refers to the list inside the cache, so it must be painted before the next build.
    const OsdDrawList& list =
        layoutCache_.build(snap, model_->settings(), static_cast<int>(width),
                           static_cast<int>(height), *textProvider_, metrics_);
    painter_->artTexture = artTexture_;
    painter_->paint(renderer, list, now);
}

void OsdOverlay::setSettings(int mode, int holdMs, int fadeMs, bool showArt, bool showText,
                             bool showSeek, bool reserved) {
    OsdSettings& settings = model_->settings();
    // Unknown modes count as off, so a value such as 7 hides rather than shows.
    settings.mode = mode == 2   ? OsdSettings::kModeAlways
                    : mode == 1 ? OsdSettings::kModeAuto
                                : OsdSettings::kModeOff;
    settings.holdMs = unsignedMs(holdMs);
    settings.fadeMs = unsignedMs(fadeMs);
    settings.showArt = showArt;
    settings.showText = showText;
    settings.showSeek = showSeek;
    settings.reserved = reserved;
    // Choosing settings ends the chip form, so setChip(true) has to come after this call.
    settings.chip = false;
}

// Too small a scale is ignored and the previous one kept. The limit equals the one in buildLayout,
// so what is stored here is also what the layout uses.
void OsdOverlay::setUiScale(float scale) {
    if (scale > 0.01f) {
        metrics_.uiScale = scale;
    }
}

// Needs both paths; with either one missing the current fonts stay. A failed load is only logged,
// not reported to the caller.
void OsdOverlay::setFonts(const char* regularPath, const char* boldPath) {
    if (regularPath == nullptr || boldPath == nullptr) {
        return;
    }
    const bool ok = textProvider_->setFonts(regularPath, boldPath);
    logInfo(kTag, "set_fonts ok=%d regular='%s'", ok ? 1 : 0, regularPath);
}

void OsdOverlay::setTrack(const char* title, const char* artist, const char* album,
                          const char* trackId, bool artExpected, uint32_t durationMs) {
    model_->onTrackChanged(orEmpty(title), orEmpty(artist), orEmpty(album), orEmpty(trackId),
                           artExpected, durationMs, osdNowMs());
    logInfo(kTag, "set_track title='%s' id='%s' dur=%u artExpected=%d", orEmpty(title),
            orEmpty(trackId), durationMs, artExpected ? 1 : 0);
}

void OsdOverlay::setPlayback(int state, int positionMs, int durationMs) {
    // Only 1 to 3 pass through as states; any other number becomes 0.
    const PlayState playState = state >= 1 && state <= 3 ? static_cast<PlayState>(state) : 0;
    model_->onPlayback(playState, unsignedMs(positionMs), unsignedMs(durationMs), osdNowMs());
}

// Levels must point to at least count values, which are copied, so the caller may free them
// afterwards. Null or an empty count clears them, and addSeek then draws the plain bar.
void OsdOverlay::setSeekprint(const float* levels, int count) {
    if (levels == nullptr || count <= 0) {
        model_->levels.clear();
        return;
    }
    model_->levels.assign(levels, levels + count);
}

// Requires a renderer, which setArt checks. The old texture goes first, and the handle is zeroed
// so that a clearing call leaves no stale one behind; 0 means no art.
void OsdOverlay::replaceArt(const unsigned char* rgba, uint32_t width, uint32_t height) {
    if (artTexture_ != 0) {
        renderer_->destroyTexture(artTexture_);
        artTexture_ = 0;
    }
    if (rgba == nullptr || width == 0 || height == 0) {
        logInfo(kTag, "set_art cleared (rgba=%p w=%d h=%d)", static_cast<const void*>(rgba),
                static_cast<int>(width), static_cast<int>(height));
        return;
    }
    artTexture_ = renderer_->createTextureFromData(rgba, width, height, PixelFormat::RGBA8);
    logInfo(kTag, "set_art %dx%d -> tex=%u", static_cast<int>(width), static_cast<int>(height),
            artTexture_);
}

// Art given while detached is dropped, not kept for later, so it has to be sent again after
// attach.
void OsdOverlay::setArt(const unsigned char* rgba, uint32_t width, uint32_t height) {
    if (renderer_ == nullptr) {
        return;
    }
    replaceArt(rgba, width, height);
}

void OsdOverlay::clear() { model_->clear(osdNowMs()); }

void OsdOverlay::wake() { model_->startAppearance(osdNowMs()); }

void OsdOverlay::toggle() { static_cast<void>(model_->toggleVisible(osdNowMs())); }

// The flag is part of the layout key, so the next visible frame is laid out anew.
void OsdOverlay::setChip(bool chip) { model_->settings().chip = chip; }

// A half sine makes the middle louder than the ends, and the product of a fast and a slow sine
// adds ripple. The first value is 0.35 * (0.4 + 0.6 * 0.5) = 0.245.
std::vector<float> OsdOverlay::demoLevels() {
    std::vector<float> levels(140);
    for (int i = 0; i < 140; ++i) {
        const float t = static_cast<float>(i) / 140.0f;
        const float a = std::sin(3.14159f * t);
        const float b = 0.5f * std::sin(60.0f * t);
        const float c = 0.5f + b * std::sin(13.0f * t);
        levels[static_cast<size_t>(i)] =
            std::clamp((0.35f + 0.65f * a) * (0.4f + 0.6f * c), 0.05f, 1.0f);
    }
    return levels;
}

std::vector<uint8_t> OsdOverlay::demoArt() {
    std::vector<uint8_t> pixels(256 * 256 * 4);
    for (int j = 0; j < 256; ++j) {
        for (int k = 0; k < 256; ++k) {
            uint8_t* p = &pixels[static_cast<size_t>(j * 256 + k) * 4];
            // Red rises from 40 to 239 across, green from 60 to 219 downwards, and blue falls from
            // 200 to 51 across, so the casts to a byte never wrap.
            p[0] = static_cast<uint8_t>(40 + 200 * k / 256);
            p[1] = static_cast<uint8_t>(60 + 160 * j / 256);
            p[2] = static_cast<uint8_t>(200 - 150 * k / 256);
            p[3] = 255;
        }
    }
    return pixels;
}

void OsdOverlay::demo() {
    OsdSettings& settings = model_->settings();
    // Assigns through the reference, so earlier host settings, the chip flag included, are
    // replaced by the defaults before the mode is set.
    settings = OsdSettings{};
    settings.mode = OsdSettings::kModeAlways;
    const uint64_t now = osdNowMs();
    model_->onTrackChanged("Slow Tide Nocturne", "Demo Artist", "Demos", "__osd_demo__", true,
                           215000, now);
    // At 95000 of 215000 ms the bar stands at about 0.44 and the times read 1:35 and 3:35.
    model_->onPlayback(kPlayStatePlaying, 95000, 215000, now);
    model_->levels = demoLevels();
    // Track, playback and levels work without a renderer; only the art is left out then.
    if (renderer_ != nullptr) {
        if (artTexture_ != 0) {
            renderer_->destroyTexture(artTexture_);
            artTexture_ = 0;
        }
        const std::vector<uint8_t> art = demoArt();
        artTexture_ = renderer_->createTextureFromData(art.data(), 256, 256, PixelFormat::RGBA8);
    }
}

}  // namespace visualizer::osd
