#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

struct VisualizerAudioHealth;

// The visualizer view's pure rules: its frame sizes, the audio read-out, and the keys and
// values under which the adaptive scaler's per-preset steps are kept.
namespace vorlind::view_rules {

struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The rate the scaler plans for: the screen's, raised to 30 when below 31; 60 without one.
int refreshRateFor(std::optional<int> screenMaxFps);
// The rate the frames are drawn at under a budget's ceiling (0: none): the smaller of the two,
// at least 1.
int budgetedRate(int refreshRate, int maxFps);
// What a frame is judged by where it costs processor time: the interval in which
// `processorMs` would be `share` of one processor (the time itself where the share is not
// above 0).
float processorCostMs(double processorMs, double share);
// The frame rate a software rasteriser's frames are held to (0: none) after a span in which
// they came at `fps` and the program took `share` of a processor, against the budget's
// `target` share: where the share is over it, the rate that would keep to it (never above the
// ceiling already set, and never below kSlowestSoftwareRate: under about ten frames a second a
// picture is seen as a run of stills, not as motion, so below that the render size has to give
// way, not the rate); where it is well under it, a ceiling already set rises by one, and goes
// at `rate` (the rate without one).
inline constexpr int kSlowestSoftwareRate = 10;
int softwareRateCeiling(double fps, double share, double target, int ceiling, int rate);
// The rate frames are drawn at where the scaler asks for `scalerRate` (half the configured
// rate where it halved it, trading frames for pixels) under a software ceiling of `ceiling`
// (0: none): held frames are not halved below kSlowestSoftwareRate, nor drawn above the
// ceiling; without a ceiling the scaler's rate.
int softwareDrawingRate(int scalerRate, int ceiling);
// The largest render scale the scaler may step to under a software ceiling (0: none) while the
// picture is drawn at `render` for a window of `native`: the current scale (a step of slack),
// so that frames already held to fewer are not traded for pixels; without a ceiling
// `maxScale`.
float pacedMaxScale(float maxScale, int ceiling, PixelSize render, PixelSize native);
// "N frames in S s (R a second) at WxH, P % of a processor": a periodic account of the
// frames drawn.
std::string frameReportLine(int frames, double seconds, PixelSize size, double processorSeconds);

// Bounds in points times the backing scale, each to the nearest integer (halves away from
// zero) and at least 1.
PixelSize nativePixelSize(double boundsWidth, double boundsHeight, double scale);
// The scaler's drawable size, a zero component replaced by the native one, each at least 1.
PixelSize targetDrawableSize(PixelSize scaler, PixelSize native);

// The drawable a frame is drawn into: the window's `native` pixels where the visualizer's
// overlay shows over the picture (drawn after the picture is scaled up, so its text keeps
// the window's resolution), else the picture's own `render` size, scaled by the window.
PixelSize drawableSizeFor(PixelSize native, PixelSize render, bool overlayShown);

// The size of the overlay's own layer, laid over a picture the window scales: the window's
// `native` pixels where the overlay shows over a picture drawn smaller (`render`) on the
// processor (a pass that scales the picture up to the window costs more there than the
// picture); else none (0 by 0), the overlay drawn into the drawable.
PixelSize overlayLayerFor(PixelSize native, PixelSize render, bool overlayShown, bool software);

// "TAP   peak <level> dB": " -inf" at or below 0.0001, else 20·log10(peak) as "%5.1f"; a peak
// that is not a number reads as " -inf" too.
std::string hudPeakLine(float peak);
// Eight cells of "█" for value ÷ 2 × 8 (truncated, clamped to 0..8), the rest "░"; a value
// that is not a number shows empty.
std::string hudBar(float value);
// The three lines of the audio read-out, joined by "\n".
std::string hudText(const VisualizerAudioHealth& health);

// "AdaptiveScaler." + namespace + "." + profile + "." + preset.
std::string scalerKey(const std::string& ns, const std::string& profile, const std::string& preset);
struct ScalerEntry {
    int32_t resolutionStep = 0;
    int32_t meshStep = 0;
    bool halfRate = false;
};
// An array of at least three integers, each of the first two within 32 bits; else none.
std::optional<ScalerEntry> scalerEntryFrom(const nlohmann::json& value);
nlohmann::json scalerEntryJson(int32_t resolutionStep, int32_t meshStep, bool halfRate);

// The size album art is sent to the overlay at: its largest side at most maxDim (both
// sides scaled by maxDim ÷ largest, truncated, at least 1); none for an empty picture.
std::optional<PixelSize> osdArtSize(uint32_t width, uint32_t height, uint32_t maxDim);

}  // namespace vorlind::view_rules
