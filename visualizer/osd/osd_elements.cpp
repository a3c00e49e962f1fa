/*
 * Turns now-playing data into draw items: texts cut to a width, soft dark boxes behind them, and a
 * seek bar with optional times. The helpers touch no state beyond their arguments, and the add
 * functions append to the caller's draw list. Text is measured once to cut it and again to size
 * its backdrop, so both steps need the same measurer. A backdrop covers the texts already in the
 * list from a given index to its end, so it has to be added after its own texts and before
 * unrelated ones.
 */
#include "visualizer/osd/osd_elements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace visualizer::osd {
namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";

// A backdrop, in text sizes: how far it stays dark beyond the texts and how far it then fades.
// Its black at 0.7 turns a white picture a dark grey (below a third of white), against which
// the dimmest line still stands out at over three times the luminance; over a dark picture it
// is little seen.
constexpr float kBackdropOpacity = 0.7f;
constexpr float kBackdropMargin = 0.3f;
constexpr float kBackdropSoftness = 0.8f;
// A line from its top to the bottom of its descenders, in sizes.
constexpr float kLineDepth = 1.2f;
// The measurer knows the regular face only; a bold face is set up to this much wider.
constexpr float kBoldWidth = 1.15f;

}  // namespace

// Steps by the length the lead byte announces, without checking the bytes that follow. For
// "a\xC3\xA9b" the offsets are 0, 1 and 3, so a cut at an offset never splits a well-formed
// character.
std::vector<size_t> codePointOffsets(const std::string& text) {
    std::vector<size_t> offsets;
    size_t i = 0;
    while (i < text.size()) {
        offsets.push_back(i);
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        i += length;
    }
    return offsets;
}

// A limit of zero or less means no limit, which is how the time texts ask to be left whole.
std::string fitText(const std::string& text, float size, float maxWidth,
                    const TextMeasurer& measurer) {
    if (maxWidth <= 0.0f || measurer.widthOf(text, size) <= maxWidth) {
        return text;
    }
    if (measurer.widthOf(kEllipsis, size) > maxWidth) {
        return {};
    }
    const std::vector<size_t> offsets = codePointOffsets(text);
    // The first k code points plus the ellipsis; k equal to the number of offsets stands for the
    // whole text.
    const auto prefix = [&](size_t k) {
        const size_t bytes = k < offsets.size() ? offsets[k] : text.size();
        return text.substr(0, std::min(bytes, text.size())) + kEllipsis;
    };
    // Signed bounds: hi goes below lo when nothing but the ellipsis fits.
    long lo = 0;
    long hi = static_cast<long>(offsets.size());
    long best = 0;
    // Binary search for the longest prefix that fits, relying on a longer prefix not measuring
    // narrower. With best at 0 the result is the ellipsis alone, already known to fit.
    while (lo <= hi) {
        const long mid = (lo + hi) / 2;
        if (measurer.widthOf(prefix(static_cast<size_t>(mid)), size) <= maxWidth) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return prefix(static_cast<size_t>(best));
}

// Rounds to the nearest whole bar before clamping: a width of 200 at a pitch of 6 gives 33.3, so
// 33, unless the limits move it.
int levelBarCount(float width, const OsdLayoutMetrics& metrics) {
    const long count = std::lround(width / metrics.barPitch);
    return static_cast<int>(std::clamp<long>(count, metrics.barsMin, metrics.barsMax));
}

std::vector<float> resampleLevels(const std::vector<float>& levels, int count) {
    std::vector<float> bars;
    if (levels.empty() || count <= 0) {
        return bars;
    }
    bars.resize(static_cast<size_t>(count));
    const size_t n = levels.size();
    if (count == 1) {
        bars[0] = levels[0];
        return bars;
    }
    // Output i falls at position t between two inputs and blends them by the fraction. Levels 0,
    // 1, 0 stretched to five values have t = 0, 0.5, 1, 1.5, 2 and give 0, 0.5, 1, 0.5, 0. The
    // index limits keep the last value from reading past the end.
    for (int i = 0; i < count; ++i) {
        const float t =
            static_cast<float>(i) / static_cast<float>(count - 1) * static_cast<float>(n - 1);
        const auto i0 = std::min(static_cast<size_t>(std::floor(t)), n - 1);
        const size_t i1 = std::min(i0 + 1, n - 1);
        const float frac = t - static_cast<float>(i0);
        bars[static_cast<size_t>(i)] = (1.0f - frac) * levels[i0] + frac * levels[i1];
    }
    return bars;
}

// Rounds down to whole seconds: 3725999 ms gives "62:05". The longest possible result, "71582:47",
// fits the buffer easily.
std::string formatTime(uint32_t ms) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%u:%02u", ms / 60000u, (ms / 1000u) % 60u);
    return buffer;
}

OsdText makeText(const std::string& text, float x, float y, float size, OsdColor color,
                 OsdAlign align, float maxWidth, const TextMeasurer& measurer) {
    OsdText item;
    item.text = fitText(text, size, maxWidth, measurer);
    item.x = x;
    item.y = y;
    item.size = size;
    item.color = color;
    item.align = align;
    return item;
}

void addBackdrop(OsdDrawList& list, size_t first, const TextMeasurer& measurer) {
    float left = 0, top = 0, right = 0, bottom = 0, size = 0;
    for (size_t i = first; i < list.texts.size(); ++i) {
        const OsdText& text = list.texts[i];
        if (text.text.empty() || text.size <= 0.0f) {
            continue;
        }
        const float w = measurer.widthOf(text.text, text.size) * (text.bold ? kBoldWidth : 1.0f);
        float x0 = text.x;
        if (text.align == OsdAlign::Centre) {
            x0 -= w / 2.0f;
        } else if (text.align == OsdAlign::Right) {
            x0 -= w;
        }
        const float y1 = text.y + kLineDepth * text.size;
        // A size of 0 doubles as "no box yet", which works because texts without a positive size
        // are skipped above. The first text counted sets the box and later ones widen it.
        if (size == 0.0f) {
            left = x0;
            top = text.y;
            right = x0 + w;
            bottom = y1;
        } else {
            left = std::min(left, x0);
            top = std::min(top, text.y);
            right = std::max(right, x0 + w);
            bottom = std::max(bottom, y1);
        }
        size = std::max(size, text.size);
    }
    if (size == 0.0f) {
        return;
    }
    // One left-aligned regular text at (100, 50), size 20 and 200 wide, spans 100 to 300 and 50 to
    // 74; with a margin of 6 the box becomes x 94, y 44, 212 by 36, with a softness of 16.
    const float margin = kBackdropMargin * size;
    list.backdrops.push_back({left - margin, top - margin, right - left + 2.0f * margin,
                              bottom - top + 2.0f * margin, kBackdropSoftness * size,
                              kBackdropOpacity});
}

void addSeek(OsdDrawList& list, const NowPlayingSnapshot& snap, bool showSeek, float x, float y,
             float w, float h, int viewportWidth, bool showTimes, float textScale,
             const OsdLayoutMetrics& metrics, const TextMeasurer& measurer) {
    if (w <= 0.0f || h <= 0.0f || !showSeek) {
        return;
    }
    OsdSeekprint seek;
    seek.x = x;
    seek.y = y;
    seek.w = w;
    seek.h = h;
    seek.barFill = metrics.barFill;
    if (snap.durationMs != 0) {
        seek.progress = std::min(
            1.0f, static_cast<float>(snap.positionMs) / static_cast<float>(snap.durationMs));
    }
    // Without levels, or in a narrow frame, the bar is a thin plain one centred in the slot of
    // height h, so the layout around it stays the same.
    if (!snap.levels.empty() && static_cast<float>(viewportWidth) >= metrics.barsMinWidth) {
        seek.bars = resampleLevels(snap.levels, levelBarCount(w, metrics));
    } else {
        const float hb = std::min(metrics.plainBarHeight, h);
        seek.plain = true;
        seek.h = hb;
        seek.y = y + (h - hb) / 2.0f;
    }
    list.seekprints.push_back(std::move(seek));

    if (!showTimes || static_cast<float>(viewportWidth) < metrics.timesMinWidth ||
        snap.durationMs == 0) {
        return;
    }
    const float size = textScale * metrics.timeSize;
    // Measured from the slot's bottom rather than the bar's, so the times don't move when the bar
    // is plain.
    const float top = y + h + metrics.timeGap;
    OsdText elapsed = makeText(formatTime(snap.positionMs), x, top, size, white(kTimeOpacity),
                               OsdAlign::Left, 0.0f, measurer);
    elapsed.synchronous = true;
    list.texts.push_back(std::move(elapsed));
    // Called straight after the push so that the box holds this text alone; one box for both times
    // would stretch across the whole bar.
    addBackdrop(list, list.texts.size() - 1, measurer);
    list.texts.push_back(makeText(formatTime(snap.durationMs), x + w, top, size,
                                  white(kTimeOpacity), OsdAlign::Right, 0.0f, measurer));
    addBackdrop(list, list.texts.size() - 1, measurer);
}

}  // namespace visualizer::osd
