/*
 * Computes frame rates, pixel sizes, read-out text and saved scaler entries from its arguments
 * alone, keeping no state between calls. The software rate rules work as a feedback loop: a
 * measured span gives a new ceiling, which the caller passes back in with the next measurement and
 * which also bounds the drawing rate and the render scale. A zero ceiling means no limit, and a
 * zero width or height means that no size is set.
 */
#include "app/shell/view_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "visualizer/flat/visualizer_flat.h"

namespace vorlind::view_rules {

namespace {

uint32_t roundedAtLeastOne(double v) {
    // Written as a negation so that NaN also ends up here.
    if (!(v > 0.0)) return 1;
    const double r = std::round(v);  // halves away from zero
    // Saturates before the cast, since converting a double beyond the range of uint32_t is
    // undefined.
    if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return r < 1.0 ? 1u : static_cast<uint32_t>(r);
}

}  // namespace

int refreshRateFor(std::optional<int> screenMaxFps) {
    if (!screenMaxFps) return 60;
    return *screenMaxFps < 31 ? 30 : *screenMaxFps;
}

int budgetedRate(int refreshRate, int maxFps) {
    const int rate = maxFps > 0 && maxFps < refreshRate ? maxFps : refreshRate;
    return rate < 1 ? 1 : rate;
}

float processorCostMs(double processorMs, double share) {
    if (!(processorMs > 0.0)) return 0.0f;
    // 6 ms at a share of 0.5 counts as 12 ms.
    return static_cast<float>(share > 0.0 ? processorMs / share : processorMs);
}

// Between 0.8 and 1.05 times the target the ceiling is left alone, which keeps it from swinging
// with every measurement. It drops in one step but climbs by one frame per call.
int softwareRateCeiling(double fps, double share, double target, int ceiling, int rate) {
    if (!(target > 0.0) || !(fps > 0.0) || !(share >= 0.0)) return ceiling;
    if (share > 1.05 * target) {
        // Assumes that cost grows with the frame rate: 30 fps at a share of 0.9 against a target
        // of 0.5 gives 16.
        const int fitting = std::max(static_cast<int>(fps * target / share), kSlowestSoftwareRate);
        const int current = ceiling > 0 ? ceiling : rate;
        // A ceiling from before (a slower budget's) is no reason to show stills.
        return std::max(std::min(fitting, current), std::min(kSlowestSoftwareRate, rate));
    }
    // At a rate of 60, a ceiling of 58 becomes 59, and 59 becomes 0, as a ceiling equal to the
    // rate would limit nothing.
    if (ceiling > 0 && share < 0.8 * target) return ceiling + 1 >= rate ? 0 : ceiling + 1;
    return ceiling;
}

PixelSize drawableSizeFor(PixelSize native, PixelSize render, bool overlayShown) {
    return overlayShown || render.width == 0 || render.height == 0 ? native : render;
}

PixelSize overlayLayerFor(PixelSize native, PixelSize render, bool overlayShown, bool software) {
    const bool smaller = render.width != 0 && render.height != 0 &&
                         (render.width < native.width || render.height < native.height);
    return overlayShown && software && smaller ? native : PixelSize{};
}

int softwareDrawingRate(int scalerRate, int ceiling) {
    if (ceiling <= 0) return scalerRate;
    // The outer minimum comes last so that the ceiling wins. Under a ceiling of 16, a scaler rate
    // of 8 is lifted to 10 and one of 30 is cut to 16; under a ceiling of 6, 8 becomes 6.
    return std::min(std::max(scalerRate, std::min(kSlowestSoftwareRate, ceiling)), ceiling);
}

float pacedMaxScale(float maxScale, int ceiling, PixelSize render, PixelSize native) {
    if (ceiling <= 0 || native.width == 0 || render.width == 0) return maxScale;
    // The scaler's steps are rounded to whole pixels: a hundredth over keeps the current one.
    const float current = static_cast<float>(render.width) / static_cast<float>(native.width);
    // A picture 960 wide in a window 1920 wide allows at most 0.51.
    return std::min(maxScale, current + 0.01f);
}

std::string frameReportLine(int frames, double seconds, PixelSize size, double processorSeconds) {
    // A span that is not positive counts as one second, which avoids dividing by zero.
    const double span = seconds > 0.0 ? seconds : 1.0;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%d frames in %.0f s (%.1f a second) at %ux%u, %.0f %% of a processor", frames,
                  span, frames / span, size.width, size.height, 100.0 * processorSeconds / span);
    return text;
}

PixelSize nativePixelSize(double boundsWidth, double boundsHeight, double scale) {
    return {roundedAtLeastOne(boundsWidth * scale), roundedAtLeastOne(boundsHeight * scale)};
}

PixelSize targetDrawableSize(PixelSize scaler, PixelSize native) {
    // Each side falls back separately: a scaler size of 0 by 540 in a 1920 by 1080 window gives
    // 1920 by 540.
    PixelSize out{scaler.width == 0 ? native.width : scaler.width,
                  scaler.height == 0 ? native.height : scaler.height};
    if (out.width == 0) out.width = 1;
    if (out.height == 0) out.height = 1;
    return out;
}

std::string hudPeakLine(float peak) {
    std::string level = " -inf";
    if (std::isfinite(peak) && peak > 0.0001f) {
        char text[32];
        // The fixed width of five matches " -inf", so the text after it does not shift: 0.5 reads
        // " -6.0".
        std::snprintf(text, sizeof text, "%5.1f", 20.0 * std::log10(static_cast<double>(peak)));
        level = text;
    }
    return "TAP   peak " + level + " dB";
}

std::string hudBar(float value) {
    int cells = 0;
    if (std::isfinite(value)) {
        const double scaled = static_cast<double>(value) / 2.0 * 8.0;
        // The limits are tested on the double, before a cast that a huge value would make
        // undefined. A value of 1.0 fills four cells, 2.0 or more all eight.
        cells = scaled >= 8.0 ? 8 : scaled <= 0.0 ? 0 : static_cast<int>(scaled);
    }
    std::string bar;
    for (int i = 0; i < 8; ++i) bar += i < cells ? "\u2588" : "\u2591";
    return bar;
}

std::string hudText(const VisualizerAudioHealth& health) {
    return hudPeakLine(health.tapPeak) + "\n" + "BASS " + hudBar(health.bass) + "  MID " +
           hudBar(health.mid) + "  TREB " + hudBar(health.treb) + "\n" + "STARVE " +
           std::to_string(static_cast<unsigned>(health.starvePercent)) + "%  (last ~2s)";
}

std::string scalerKey(const std::string& ns, const std::string& profile,
                      const std::string& preset) {
    return "AdaptiveScaler." + ns + "." + profile + "." + preset;
}

std::optional<ScalerEntry> scalerEntryFrom(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 3) return std::nullopt;
    // Further elements are tolerated but must be integers as well; a JSON boolean is not one and
    // rejects the entry.
    for (const auto& v : value)
        if (!v.is_number_integer()) return std::nullopt;
    // Unsigned values are compared in their own type, because a very large one read as int64_t
    // could turn negative and pass the range check.
    const auto fits = [](const nlohmann::json& v) {
        if (v.is_number_unsigned())
            return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        const int64_t n = v.get<int64_t>();
        return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
    };
    // A step beyond 32 bits was never written by the save callback: the entry is not ours.
    if (!fits(value[0]) || !fits(value[1])) return std::nullopt;
    ScalerEntry entry;
    entry.resolutionStep = static_cast<int32_t>(value[0].get<int64_t>());
    entry.meshStep = static_cast<int32_t>(value[1].get<int64_t>());
    entry.halfRate = value[2].is_number_unsigned() ? value[2].get<uint64_t>() != 0
                                                   : value[2].get<int64_t>() != 0;
    return entry;
}

nlohmann::json scalerEntryJson(int32_t resolutionStep, int32_t meshStep, bool halfRate) {
    // The flag is stored as 1 or 0 because scalerEntryFrom rejects booleans.
    return nlohmann::json::array({resolutionStep, meshStep, halfRate ? 1 : 0});
}

std::optional<PixelSize> osdArtSize(uint32_t width, uint32_t height, uint32_t maxDim) {
    if (width == 0 || height == 0) return std::nullopt;
    const uint32_t larger = width > height ? width : height;
    if (larger <= maxDim) return PixelSize{width, height};
    // In integers: the larger side becomes exactly maxDim, the other is truncated.
    const auto scaled = [larger, maxDim](uint32_t v) {
        // The product needs 64 bits to avoid overflow. With a maxDim of 512, 3000 by 2000 becomes
        // 512 by 341, and 4000 by 1 becomes 512 by 1.
        const auto r = static_cast<uint32_t>(static_cast<uint64_t>(v) * maxDim / larger);
        return r < 1 ? 1u : r;
    };
    return PixelSize{scaled(width), scaled(height)};
}

}  // namespace vorlind::view_rules
