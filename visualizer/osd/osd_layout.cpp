/*
 * Decides where art, texts and seek bar go for a given frame size and returns them as a draw list.
 * buildLayout converts pixels to logical units, picks the chip or an arrangement by size and
 * aspect, lets that arrangement fill the list, and hands the list to scaleDrawList with the same
 * scale. The arrangements share their inputs through Frame and work purely in logical units.
 * OsdLayoutCache wraps this with a key of the deciding inputs, and refreshes opacity and progress
 * on the kept list for frames where the key is unchanged.
 */
#include "visualizer/osd/osd_layout.h"

#include <algorithm>
#include <cmath>

#include "visualizer/osd/osd_elements.h"

namespace visualizer::osd {
namespace {

// Distance from the top of one line to the next, in text sizes; the reserved heights and the text
// positions both use it, so they stay in step.
constexpr float kLine = 1.25f;

float textScaleFor(float length, const OsdLayoutMetrics& m) {
    return std::clamp(length / m.scaleReference, m.scaleMin, m.scaleMax);
}

// A zero duration means the length is unknown and must not reach the division.
float progressOf(const NowPlayingSnapshot& snap) {
    if (snap.durationMs == 0) {
        return 0.0f;
    }
    return std::clamp(static_cast<float>(snap.positionMs) / static_cast<float>(snap.durationMs),
                      0.0f, 1.0f);
}

void addPlainBar(OsdDrawList& list, const NowPlayingSnapshot& snap, float x, float y, float w,
                 float h) {
    OsdSeekprint bar;
    bar.x = x;
    bar.y = y;
    bar.w = w;
    bar.h = h;
    bar.plain = true;
    bar.progress = std::min(1.0f, progressOf(snap));
    list.seekprints.push_back(std::move(bar));
}

// The fifth value stops growing at 16 while the sixth goes on: an edge of 200 gives 12 for both,
// an edge of 300 gives 16 and 18.
void addArt(OsdDrawList& list, float x, float y, float e) {
    list.images.push_back({x, y, e, e, std::min(0.06f * e, 16.0f), 0.06f * e, 0.5f});
}

// Holds references only, so it must not outlive the buildLayout call that fills it. lw and lh are
// the frame's size in logical units, not pixels.
struct Frame {
    const NowPlayingSnapshot& snap;
    const OsdSettings& settings;
    const TextMeasurer& measurer;
    const OsdLayoutMetrics& m;
    float lw;
    float lh;
};

// A compact card in the bottom left corner, with art, two lines of text and a plain bar. It leaves
// the list empty when the frame is too narrow for the smallest card.
void layChip(OsdDrawList& list, const Frame& f) {
    const OsdLayoutMetrics& m = f.m;
    const float chipW = std::min(f.lw - 2 * m.chipMargin, m.chipMaxWidth);
    if (chipW < m.chipMinWidth) {
        return;
    }
    const float chipY = f.lh - m.chipMargin - m.chipHeight;
    list.rects.push_back({m.chipMargin, chipY, chipW, m.chipHeight, 14, {0, 0, 0, 0.55f}});
    // Moves right past the art if there is any, so text and bar begin at the same edge and share
    // the remaining width.
    float textX = m.chipMargin + m.chipPadding;
    if (f.snap.artExpected) {
        const float e = m.chipHeight - 2 * m.chipPadding;
        list.images.push_back({textX, chipY + m.chipPadding, e, e, 8, 0.05f * e, 0.4f});
        textX += e + m.chipPadding;
    }
    const float textW = m.chipMargin + chipW - m.chipPadding - textX;
    const bool hasSeek = f.snap.durationMs != 0 && f.settings.showSeek;
    if (f.settings.showText && textW > 16) {
        // Space kept free at the bottom for the bar, so that centring the two lines can't push
        // them onto it.
        const float reserve = hasSeek ? 3 + m.chipBarHeight : 0;
        const float titleLine = kLine * m.chipTitleSize;
        const float artistLine = kLine * m.chipArtistSize;
        // Centres the two lines in what is left inside the padding. With height 64, padding 8, bar
        // 3 and sizes 14 and 12, the spare room is 48 - 6 - 17.5 - 15 = 9.5, so the title starts
        // 4.75 below the padding. When there is no spare room the lines start at the padding.
        const float titleY =
            chipY + m.chipPadding +
            std::max(0.0f,
                     (m.chipHeight - 2 * m.chipPadding - reserve - titleLine - artistLine) / 2);
        OsdText title = makeText(f.snap.title, textX, titleY, m.chipTitleSize, white(1.0f),
                                 OsdAlign::Left, textW, f.measurer);
        title.bold = true;
        list.texts.push_back(std::move(title));
        list.texts.push_back(makeText(f.snap.artist, textX, titleY + titleLine, m.chipArtistSize,
                                      white(0.8f), OsdAlign::Left, textW, f.measurer));
    }
    if (hasSeek) {
        addPlainBar(list, f.snap, textX, chipY + m.chipHeight - m.chipPadding - m.chipBarHeight,
                    textW, m.chipBarHeight);
    }
}

// For frames too small for art: one line of text above a thin bar at the bottom.
void layMini(OsdDrawList& list, const Frame& f, float margin, float iw, float ih) {
    const OsdLayoutMetrics& m = f.m;
    const float textScale = textScaleFor(std::min(f.lw, std::floor(ih)), m);
    const float hb = std::clamp(0.06f * ih, 2.0f, 4.0f);
    // Also used to place the text when no bar is drawn, so the line keeps its position whether or
    // not there is a duration.
    const float barY = margin + ih - hb;
    if (f.settings.showSeek && f.snap.durationMs != 0) {
        addPlainBar(list, f.snap, margin, barY, iw, hb);
    }
    if (f.settings.showText) {
        std::string line = f.snap.title;
        if (!f.snap.artist.empty()) {
            line += "  \xE2\x80\x94  " + f.snap.artist;
        }
        // The height bounds the size as well as the scale does. With ih 50 and margin 4, the bar
        // is 3 high at y 51; text at the largest allowed size of 17 then starts at 51 - 8 - 21.25
        // = 21.75.
        const float size = std::min(0.34f * ih, textScale * m.titleSize);
        const float y = std::max(barY - 8 - kLine * size, margin);
        OsdText item =
            makeText(line, margin, y, size, white(0.95f), OsdAlign::Left, iw, f.measurer);
        item.bold = true;
        list.texts.push_back(std::move(item));
        addBackdrop(list, list.texts.size() - 1, f.measurer);
    }
}

// Art on the left, texts beside it, and the seek bar across the full width below. buildLayout
// comes here only when art is expected, so the art's place is reserved without another check.
void layWide(OsdDrawList& list, const Frame& f, float margin, float iw, float ih) {
    const OsdLayoutMetrics& m = f.m;
    const float textScale = textScaleFor(std::min(f.lw, f.lh), m);
    const float gap = std::max(m.wideGap * textScale, m.gapMin);
    const bool hasSeek = f.snap.durationMs != 0 && f.settings.showSeek;
    const float seekH = hasSeek ? std::clamp(0.13f * ih, 20.0f, 60.0f) : 0.0f;
    // Uses the same width test as addSeek, so height is set aside exactly when the times will be
    // drawn.
    const float timeH =
        hasSeek && f.lw >= m.timesMinWidth ? m.timeSize * textScale * kLine + 4 : 0.0f;
    // With ih 400, a gap of 20 and times 20 high, the seek bar takes 52 and leaves 308 for art and
    // text.
    const float availH = std::max(ih - (hasSeek ? gap + timeH + seekH : 0.0f), 0.0f);
    const bool hasText = f.settings.showText &&
                         (!f.snap.title.empty() || !f.snap.artist.empty() || !f.snap.album.empty());

    float e =
        std::min((hasText ? m.wideArtWidthFraction : 0.5f) * iw, m.wideArtHeightFraction * availH);
    // The minimum wins even over the available height; artY then stays at the margin instead of
    // going above it.
    e = e < m.artMin ? m.artMin : std::min(e, m.wideArtMax);
    const float artX = hasText ? margin : margin + (iw - e) / 2;
    const float artY = margin + std::max(0.0f, (availH - e) / 2);
    addArt(list, artX, artY, e);

    if (hasText) {
        const float textX = artX + e + gap;
        const float textW = margin + iw - textX;
        // A narrower column than this drops the texts altogether, as little more than an ellipsis
        // would fit.
        if (textW > 24) {
            const float k = m.wideTextScale * textScale;
            const float titleSize = m.titleSize * k;
            const float artistSize = m.artistSize * k;
            const float albumSize = m.albumSize * k;
            const bool showAlbum = f.lh >= m.albumMinHeight && !f.snap.album.empty();
            // The album counts only when it will be drawn, so title and artist stay centred
            // against the art without it.
            const float block =
                kLine * titleSize + kLine * artistSize + (showAlbum ? kLine * albumSize : 0.0f);
            const float titleY = std::max(artY + (e - block) / 2, margin);
            // Remembered before the first push so that one backdrop covers the whole text block.
            const size_t first = list.texts.size();
            OsdText title = makeText(f.snap.title, textX, titleY, titleSize, white(1.0f),
                                     OsdAlign::Left, textW, f.measurer);
            title.bold = true;
            list.texts.push_back(std::move(title));
            const float artistY = titleY + kLine * titleSize;
            list.texts.push_back(makeText(f.snap.artist, textX, artistY, artistSize,
                                          white(kArtistOpacity), OsdAlign::Left, textW,
                                          f.measurer));
            if (showAlbum) {
                list.texts.push_back(makeText(f.snap.album, textX, artistY + kLine * artistSize,
                                              albumSize, white(kAlbumOpacity), OsdAlign::Left,
                                              textW, f.measurer));
            }
            addBackdrop(list, first, f.measurer);
        }
    }
    if (hasSeek) {
        addSeek(list, f.snap, f.settings.showSeek, margin, margin + ih - seekH - timeH, iw, seekH,
                static_cast<int>(f.lw), true, textScale, m, f.measurer);
    }
}

// A centred column of art, texts and seek bar. When it is too tall it gives things up in a fixed
// order: album, times, then art size.
void layStacked(OsdDrawList& list, const Frame& f, float x, float y, float w, float h,
                float artFraction) {
    const OsdLayoutMetrics& m = f.m;
    const float textScale = textScaleFor(std::min(f.lw, f.lh), m);
    const float titleSize = m.titleSize * textScale;
    const float artistSize = m.artistSize * textScale;
    const float albumSize = m.albumSize * textScale;
    const float gap = std::max(m.stackedGap * textScale, m.gapMin);
    bool showAlbum = f.settings.showText && !f.snap.album.empty() && f.lh >= m.albumMinHeight;

    float e = 0;
    if (f.snap.artExpected) {
        const float c = std::min(0.5f * h, artFraction * w);
        e = c < m.artMin ? m.artMin : std::min(m.stackedArtMax, c);
    }
    const bool hasSeek = f.snap.durationMs != 0 && f.settings.showSeek;
    const float seekH = hasSeek ? std::clamp(0.14f * w, 22.0f, 64.0f) : 0.0f;
    bool showTimes = hasSeek && f.lw >= m.timesMinWidth;
    float timeH = showTimes ? m.timeSize * textScale * kLine + 4 : 0.0f;

    // Captures by reference, so calling it again after changing showAlbum, timeH or e gives the
    // new height. Its gaps mirror the steps cy takes below; a change to one needs the same change
    // in the other.
    const auto totalOf = [&] {
        const float texts = f.settings.showText ? kLine * titleSize + kLine * artistSize +
                                                      (showAlbum ? kLine * albumSize : 0.0f) + gap
                                                : 0.0f;
        return (e > 0 ? e + gap : 0.0f) + texts + (hasSeek ? seekH + timeH : 0.0f);
    };
    float total = totalOf();
    if (total > h && showAlbum) {
        showAlbum = false;
        total = totalOf();
    }
    if (total > h && showTimes) {
        showTimes = false;
        timeH = 0;
        total = totalOf();
    }
    if (total > h && e > 0) {
        // Takes the whole excess from the art: an edge of 120 in a column 40 too tall becomes 80.
        // Below the minimum the art goes completely, and its gap with it.
        e = std::max(e - (total - h), 0.0f);
        if (e < m.artMin) {
            e = 0;
        }
        total = totalOf();
    }

    // Texts and seek bar are not given up, so the total may still exceed h; the column then starts
    // at the top and runs over at the bottom.
    float cy = y + std::max(0.0f, (h - total) / 2);
    const float cx = x + w / 2;
    if (e > 0) {
        addArt(list, cx - e / 2, cy, e);
        cy += e + gap;
    }
    if (f.settings.showText) {
        const size_t first = list.texts.size();
        OsdText title =
            makeText(f.snap.title, cx, cy, titleSize, white(1.0f), OsdAlign::Centre, w, f.measurer);
        title.bold = true;
        list.texts.push_back(std::move(title));
        const float artistY = cy + kLine * titleSize;
        list.texts.push_back(makeText(f.snap.artist, cx, artistY, artistSize, white(kArtistOpacity),
                                      OsdAlign::Centre, w, f.measurer));
        cy = artistY + kLine * artistSize;
        if (showAlbum) {
            list.texts.push_back(makeText(f.snap.album, cx, cy, albumSize, white(kAlbumOpacity),
                                          OsdAlign::Centre, w, f.measurer));
            cy += kLine * albumSize;
        }
        addBackdrop(list, first, f.measurer);
        cy += gap;
    }
    if (hasSeek) {
        // showTimes is passed on because addSeek tests only the width and can't know that the
        // times were dropped for lack of height.
        addSeek(list, f.snap, f.settings.showSeek, x, cy, w, seekH, static_cast<int>(f.lw),
                showTimes, textScale, m, f.measurer);
    }
}

}  // namespace

// Smallness is tested before shape, so a short, broad strip is Mini, not Wide. A frame exactly at
// a limit counts as Wide or Tall respectively.
OsdArchetype chooseArchetype(int width, int height, const OsdLayoutMetrics& metrics) {
    if (static_cast<float>(width) < metrics.miniBelowWidth ||
        static_cast<float>(height) < metrics.miniBelowHeight) {
        return OsdArchetype::Mini;
    }
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    if (aspect >= metrics.wideAspect) {
        return OsdArchetype::Wide;
    }
    if (aspect > metrics.tallAspect) {
        return OsdArchetype::Square;
    }
    return OsdArchetype::Tall;
}

OsdDrawList buildLayout(const NowPlayingSnapshot& snap, const OsdSettings& settings, int width,
                        int height, const TextMeasurer& measurer, const OsdLayoutMetrics& metrics) {
    OsdDrawList list;
    list.viewportWidth = width;
    list.viewportHeight = height;
    list.alpha = snap.alpha;
    if (width <= 0 || height <= 0 || !snap.visible) {
        return list;
    }
    // Guards the divisions below against a zero or tiny scale. At scale 2 a frame 1920 wide is
    // laid out as 960 logical units.
    const float scale = metrics.uiScale > 0.01f ? metrics.uiScale : 1.0f;
    const int lw = std::max(1, static_cast<int>(std::lround(static_cast<float>(width) / scale)));
    const int lh = std::max(1, static_cast<int>(std::lround(static_cast<float>(height) / scale)));
    const Frame frame{
        snap, settings, measurer, metrics, static_cast<float>(lw), static_cast<float>(lh)};
    if (settings.chip) {
        layChip(list, frame);
    } else {
        const float margin = std::min(
            metrics.marginMax, metrics.marginFraction * static_cast<float>(std::min(lw, lh)));
        const float iw = static_cast<float>(lw) - 2 * margin;
        const float ih = static_cast<float>(lh) - 2 * margin;
        if (iw <= 0 || ih <= 0) {
            return list;
        }
        switch (chooseArchetype(lw, lh, metrics)) {
            case OsdArchetype::Mini:
                layMini(list, frame, margin, iw, ih);
                break;
            case OsdArchetype::Wide:
                if (snap.artExpected) {
                    layWide(list, frame, margin, iw, ih);
                } else {
                    // Without art there is nothing to set the texts beside; the art fraction has
                    // no effect here.
                    layStacked(list, frame, margin, margin, iw, ih, 0.52f);
                }
                break;
            case OsdArchetype::Tall:
                layStacked(list, frame, margin, margin, iw, ih, 0.8f);
                break;
            case OsdArchetype::Square:
                layStacked(list, frame, margin, margin, iw, ih, 0.52f);
                break;
        }
    }
    scaleDrawList(list, scale);
    return list;
}

std::string layoutKey(const NowPlayingSnapshot& snap, const OsdSettings& settings, int width,
                      int height, const OsdLayoutMetrics& metrics) {
    std::string key;
    // The separator keeps neighbouring fields apart: "ab" then "c" gives another key than "a" then
    // "bc".
    const auto field = [&key](const std::string& value) {
        key += value;
        key += '\x1F';
    };
    const auto number = [&field](long long value) { field(std::to_string(value)); };
    // The only metric in the key; the others are taken as fixed while a cache is in use.
    // Thousandths keep small scale changes distinct.
    number(std::lround(metrics.uiScale * 1000.0f));
    number(snap.visible ? 1 : 0);
    number(width);
    number(height);
    number(settings.mode);
    number(settings.chip ? 1 : 0);
    number(settings.showArt ? 1 : 0);
    number(settings.showText ? 1 : 0);
    number(settings.showSeek ? 1 : 0);
    field(snap.title);
    field(snap.artist);
    field(snap.album);
    number(snap.artExpected ? 1 : 0);
    number(snap.durationMs);
    number(static_cast<long long>(snap.levels.size()));
    // Whole seconds, matching what formatTime shows: 95400 and 95900 ms share a key, 96000 forces
    // a new layout with new elapsed text. Without a duration no time is drawn, so the position is
    // left out.
    number(snap.durationMs != 0 ? snap.positionMs / 1000 : 0);
    return key;
}

const OsdDrawList& OsdLayoutCache::build(const NowPlayingSnapshot& snap,
                                         const OsdSettings& settings, int width, int height,
                                         const TextMeasurer& measurer,
                                         const OsdLayoutMetrics& metrics) {
    std::string next = layoutKey(snap, settings, width, height, metrics);
    if (!valid || next != key) {
        list = buildLayout(snap, settings, width, height, measurer, metrics);
        key = std::move(next);
        valid = true;
    }
    // Opacity and progress are not in the key, so they are written on each call, also after a
    // reuse. Progress moves smoothly this way while the elapsed text changes once a second.
    list.alpha = snap.alpha;
    const float progress = progressOf(snap);
    for (OsdSeekprint& seek : list.seekprints) {
        seek.progress = progress;
    }
    return list;
}

}  // namespace visualizer::osd
