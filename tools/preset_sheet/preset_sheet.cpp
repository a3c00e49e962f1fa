// preset_sheet PRESET_FOLDER OUTPUT_PREFIX [--size WxH] [--frame N] [--early M] [--music-only 1]
//              [--only A|B|...] [--seed N]
//
// Renders every preset of the folder through the visualizer's flat interface on EGL (run it
// on Mesa's llvmpipe), from the engine's reproducible start, once with a generated
// drum-and-bass signal at 174 beats a minute and once in silence, and writes:
//   OUTPUT_PREFIX-music.png    frame N (default 120) of every preset with the music, named
//   OUTPUT_PREFIX-silence.png  frame N of every preset in silence
//   OUTPUT_PREFIX.tsv          per preset: its class, the figures behind it and a hash of
//                              each of the two frames (the same in any two runs of one build)
// and prints the count of each class, and of the presets that go black in the first five
// seconds of silence: less than 1 % lit in a frame sampled every half second, both in the
// five seconds after the music stops (the levels fall away) and in silence from the start
// (to frame N). A preset is
//   black    when less than 1 % of frame N is lit (luma above 24 of 255) with the music;
//   sparse   when less than 20 % of frame N is lit with the music;
//   static   when less than 5 % of the picture changed over the last ten frames with the
//            music, or the picture is one flat tone (luma spread below 6);
//   lively   otherwise.
// --early M also writes OUTPUT_PREFIX-music-early.png, frame M (below N) of the same run
// with the music, so that a preset is seen as it comes on and after a while; --music-only 1
// leaves out the two silent runs (their sheet and the black-in-silence count), a third of
// the frames. --only takes just the presets whose names hold one of the '|'-separated texts;
// --seed gives the reproducible start another seed. Frames are read from an 8-bit framebuffer as
// an application's would be.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "tests/resources/pack_pictures.h"
#include "tests/visualizer/flat/egl_host.h"
#include "tools/preset_sheet/dnb_signal.h"
#include "visualizer/expr/random_source.h"
#include "visualizer/flat/visualizer_flat.h"
#include "visualizer/osd/font_face.h"
#include "visualizer/osd/font_set.h"
#include "visualizer/osd/system_fonts.h"
#include "visualizer/osd/text_rasterizer.h"

namespace {

constexpr auto kShowLimit = std::chrono::seconds(30);
constexpr int kSilenceFrames = 300;  // five seconds at 60 frames a second
constexpr int kSilenceSampleEvery = 30;
constexpr int kMotionSpan = 10;
constexpr int kColumns = 8;
constexpr uint32_t kThumbWidth = 320;

struct Options {
    std::string folder;
    std::string prefix;
    uint32_t width = 1280;
    uint32_t height = 720;
    int frame = 120;
    int early = 0;
    bool musicOnly = false;
    std::string only;
    uint32_t seed = 7;
};

using vorlind::changedShare;
using vorlind::litShare;
using vorlind::lumaSpread;
using vorlind::meanLuma;
using vorlind::Picture;

uint64_t fnv1a64(const Picture& p) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : p) h = (h ^ b) * 1099511628211ull;
    return h;
}

struct Result {
    std::string name;
    std::string kind;
    double lit = 0.0;
    double moving = 0.0;
    double spread = 0.0;
    double mean = 0.0;
    double audioShare = 0.0;    // pixels that differ between the music and the silence frame
    double silentLitMin = 1.0;  // the least lit share of the silent frames sampled
    double silentMoving = 0.0;  // the changed share five seconds after the music stopped
    uint64_t musicHash = 0;
    uint64_t silenceHash = 0;
    Picture musicThumb;
    Picture silenceThumb;
    Picture earlyThumb;
    std::string earlyKind;
    double earlyLit = 0.0;
    double earlyMoving = 0.0;
};

std::string classify(const Result& r) {
    if (r.lit < 0.01) return "black";
    if (r.lit < 0.20) return "sparse";
    if (r.moving < 0.05 || r.spread < 6.0) return "static";
    return "lively";
}

class Rig {
public:
    Rig(VisualizerEngine* viz, EglHost& host) : viz_(viz), host_(host) {}

    template <class Signal>
    void frame(Signal& signal) {
        signal.fill(block_);
        visualizer_push_audio(viz_, block_.data(), static_cast<uint32_t>(block_.size()));
        visualizer_try_activate_pending(viz_);
        const VisualizerGlTarget target{host_.framebuffer, host_.width, host_.height};
        visualizer_render_frame(viz_, &target);
    }

    bool show(int index, const std::string& name) {
        if (!visualizer_load_preset_at(viz_, index)) return false;
        vorlind::DnbSignal quiet(true);
        // Bounded in time, not in frames: a preset waits for its rehearsal on the clock (the
        // first of a process behind black frames that cost next to nothing).
        const auto giveUpAt = std::chrono::steady_clock::now() + kShowLimit;
        while (std::chrono::steady_clock::now() < giveUpAt) {
            frame(quiet);
            if (name == visualizer_get_active_preset_name(viz_)) return true;
        }
        return false;
    }

    void reset(uint32_t seed) {
        xev_tree_reset_rand();
        visualizer_flush_delay_buffer(viz_);
        visualizer_reset_for_test(viz_, seed);
    }

    Picture read() {
        Picture p(std::size_t{host_.width} * host_.height * 4);
        egl_host_read(&host_, p.data());
        return p;
    }

private:
    VisualizerEngine* viz_;
    EglHost& host_;
    std::vector<float> block_;
};

// A box-filtered copy `factor` times smaller each way.
Picture shrink(const Picture& p, uint32_t width, uint32_t height, uint32_t factor) {
    const uint32_t w = width / factor;
    const uint32_t h = height / factor;
    Picture out(std::size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                for (uint32_t j = 0; j < factor; ++j) {
                    for (uint32_t i = 0; i < factor; ++i) {
                        sum += p[((std::size_t{y} * factor + j) * width + x * factor + i) * 4 + c];
                    }
                }
                out[(std::size_t{y} * w + x) * 4 + c] =
                    static_cast<uint8_t>(sum / (factor * factor));
            }
        }
    }
    return out;
}

class Labeller {
public:
    Labeller() {
        const std::string path =
            visualizer::osd::findSystemFont(visualizer::osd::kOverlayFamily, false);
        if (path.empty()) return;
        std::shared_ptr<const visualizer::osd::FontFace> face =
            visualizer::osd::FontFace::load(path);
        fonts_.regular = face;
        ready_ = face != nullptr;
    }

    // Draws `text` with its top-left corner at (x, y) into an RGB sheet.
    void draw(std::vector<uint8_t>& sheet, std::size_t sheetWidth, std::size_t sheetHeight, int x,
              int y, const std::string& text, visualizer::osd::OsdColor colour) const {
        if (!ready_) return;
        visualizer::osd::RunBitmap run;
        if (!visualizer::osd::rasterizeText(fonts_, text, 14.0f, false, colour, run)) return;
        for (int j = 0; j < run.height; ++j) {
            for (int i = 0; i < run.width; ++i) {
                const int sx = x + i - run.pad;
                const int sy = y + j - run.pad;
                if (sx < 0 || sy < 0 || sx >= static_cast<int>(sheetWidth) ||
                    sy >= static_cast<int>(sheetHeight)) {
                    continue;
                }
                const uint8_t* src = &run.pixels[(static_cast<std::size_t>(j) * run.width + i) * 4];
                uint8_t* dst = &sheet[(static_cast<std::size_t>(sy) * sheetWidth + sx) * 3];
                for (int c = 0; c < 3; ++c) {
                    dst[c] =
                        static_cast<uint8_t>(std::min(255, src[c] + dst[c] * (255 - src[3]) / 255));
                }
            }
        }
    }

private:
    visualizer::osd::FontSet fonts_;
    bool ready_ = false;
};

visualizer::osd::OsdColor colourOf(const std::string& kind) {
    if (kind == "lively") return {0.85f, 1.0f, 0.85f, 1.0f};
    if (kind == "sparse") return {1.0f, 0.9f, 0.4f, 1.0f};
    if (kind == "static") return {1.0f, 0.6f, 0.3f, 1.0f};
    return {1.0f, 0.35f, 0.35f, 1.0f};
}

enum class Sheet { Music, Early, Silence };

bool writeSheet(const std::string& path, const std::vector<Result>& results, Sheet which,
                uint32_t thumbWidth, uint32_t thumbHeight) {
    const bool music = which != Sheet::Silence;
    constexpr std::size_t kGap = 4;
    constexpr std::size_t kLabel = 20;
    const std::size_t rows = (results.size() + kColumns - 1) / kColumns;
    const std::size_t width = kColumns * (thumbWidth + kGap) + kGap;
    const std::size_t height = rows * (thumbHeight + kLabel + kGap) + kGap;
    std::vector<uint8_t> sheet(width * height * 3, 32);
    const Labeller labeller;
    for (std::size_t k = 0; k < results.size(); ++k) {
        const Result& r = results[k];
        const Picture& thumb = which == Sheet::Music   ? r.musicThumb
                               : which == Sheet::Early ? r.earlyThumb
                                                       : r.silenceThumb;
        const std::size_t x0 = kGap + (k % kColumns) * (thumbWidth + kGap);
        const std::size_t y0 = kGap + (k / kColumns) * (thumbHeight + kLabel + kGap);
        for (std::size_t y = 0; y < thumbHeight; ++y) {
            for (std::size_t x = 0; x < thumbWidth; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    sheet[((y0 + y) * width + x0 + x) * 3 + c] =
                        thumb[(y * thumbWidth + x) * 4 + c];
                }
            }
        }
        char label[160];
        if (which == Sheet::Early) {
            std::snprintf(label, sizeof label, "%s  %s %.0f%% lit %.0f%% moving", r.name.c_str(),
                          r.earlyKind.c_str(), 100.0 * r.earlyLit, 100.0 * r.earlyMoving);
        } else if (music) {
            std::snprintf(label, sizeof label, "%s  %s %.0f%% lit %.0f%% moving", r.name.c_str(),
                          r.kind.c_str(), 100.0 * r.lit, 100.0 * r.moving);
        } else {
            std::snprintf(label, sizeof label, "%s  %.0f%% lit, least %.0f%%, pause %.0f%% moving",
                          r.name.c_str(), 100.0 * litShare(r.silenceThumb), 100.0 * r.silentLitMin,
                          100.0 * r.silentMoving);
        }
        labeller.draw(sheet, width, height, static_cast<int>(x0 + 2),
                      static_cast<int>(y0 + thumbHeight + 2), label,
                      music ? colourOf(which == Sheet::Early ? r.earlyKind : r.kind)
                            : visualizer::osd::OsdColor{});
    }
    return stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 3,
                          sheet.data(), static_cast<int>(width * 3)) != 0;
}

// Whether `name` holds one of the '|'-separated parts of `only` (an empty `only` takes all).
bool picked(const std::string& only, const std::string& name) {
    if (only.empty()) return true;
    std::size_t start = 0;
    while (start <= only.size()) {
        const std::size_t end = std::min(only.find('|', start), only.size());
        const std::string part = only.substr(start, end - start);
        if (!part.empty() && name.find(part) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

bool parseOptions(int argc, char** argv, Options& o) {
    if (argc < 3) return false;
    o.folder = argv[1];
    o.prefix = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--size") {
            if (std::sscanf(value, "%ux%u", &o.width, &o.height) != 2) return false;
        } else if (key == "--frame") {
            o.frame = std::max(kMotionSpan + 1, std::atoi(value));
        } else if (key == "--early") {
            o.early = std::atoi(value);
        } else if (key == "--music-only") {
            o.musicOnly = std::atoi(value) != 0;
        } else if (key == "--only") {
            o.only = value;
        } else if (key == "--seed") {
            o.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
            return false;
        }
    }
    if ((argc - 3) % 2 != 0) return false;
    if (o.early != 0 && (o.early <= kMotionSpan || o.early >= o.frame)) return false;
    return o.width >= kThumbWidth && o.width % kThumbWidth == 0 && o.height > 0 &&
           o.height % (o.width / kThumbWidth) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s PRESET_FOLDER OUTPUT_PREFIX [--size WxH] [--frame N] "
                     "[--only TEXT] [--seed N]\n(the width a multiple of %u, the height of the "
                     "same factor)\n",
                     argv[0], kThumbWidth);
        return 2;
    }
    EglHost host{};
    if (!egl_host_open(&host, o.width, o.height)) {
        std::fprintf(stderr, "no OpenGL 4.5 core context on surfaceless EGL\n");
        return 1;
    }
    VisualizerEngine* viz = visualizer_create(nullptr);
    if (viz == nullptr || !visualizer_init(viz, o.width, o.height)) {
        std::fprintf(stderr, "the visualizer does not start on this context\n");
        egl_host_close(&host);
        return 1;
    }
    visualizer_set_auto_advance(viz, false);
    visualizer_set_shuffle_enabled(viz, false);
    visualizer_set_transitions_enabled(viz, false);
    visualizer_set_lookahead_enabled(viz, false);
    visualizer_set_audio_delay(viz, 0.0f, vorlind::DnbSignal::kRate);
    visualizer_set_preset_directory(viz, o.folder.c_str());

    const uint32_t factor = o.width / kThumbWidth;
    const uint32_t thumbHeight = o.height / factor;
    Rig rig(viz, host);
    std::vector<Result> results;
    const int count = visualizer_get_preset_count(viz);
    for (int index = 0; index < count; ++index) {
        Result r;
        r.name = visualizer_get_preset_name_at(viz, index);
        if (!picked(o.only, r.name)) continue;
        if (!rig.show(index, r.name)) {
            std::fprintf(stderr, "%s: did not come on screen\n", r.name.c_str());
            continue;
        }

        rig.reset(o.seed);
        vorlind::DnbSignal music;
        Picture before;
        Picture earlyBefore;
        for (int f = 1; f <= o.frame; ++f) {
            rig.frame(music);
            if (f == o.frame - kMotionSpan) before = rig.read();
            if (f == o.early - kMotionSpan) earlyBefore = rig.read();
            if (f == o.early) {
                Result early;
                const Picture at = rig.read();
                early.lit = r.earlyLit = litShare(at);
                early.moving = r.earlyMoving = changedShare(earlyBefore, at);
                early.spread = lumaSpread(at);
                r.earlyKind = classify(early);
                r.earlyThumb = shrink(at, o.width, o.height, factor);
            }
        }
        const Picture withMusic = rig.read();
        Picture silentFrame;
        if (!o.musicOnly) {
            // The music stops: the levels fall away and the waves go flat.
            vorlind::DnbSignal pause(true);
            Picture pauseBefore;
            Picture pauseLast;
            for (int f = 1; f <= kSilenceFrames; ++f) {
                rig.frame(pause);
                if (f == kSilenceFrames - kMotionSpan) pauseBefore = rig.read();
                if (f % kSilenceSampleEvery == 0) {
                    pauseLast = rig.read();
                    r.silentLitMin = std::min(r.silentLitMin, litShare(pauseLast));
                }
            }
            r.silentMoving = changedShare(pauseBefore, pauseLast);

            // Silence from the start.
            rig.reset(o.seed);
            vorlind::DnbSignal silence(true);
            for (int f = 1; f <= o.frame; ++f) {
                rig.frame(silence);
                if (f % kSilenceSampleEvery == 0 && f < o.frame) {
                    r.silentLitMin = std::min(r.silentLitMin, litShare(rig.read()));
                }
            }
            silentFrame = rig.read();
            r.silentLitMin = std::min(r.silentLitMin, litShare(silentFrame));
        } else {
            silentFrame = Picture(withMusic.size(), 0);
        }
        r.lit = litShare(withMusic);
        r.moving = changedShare(before, withMusic);
        r.spread = lumaSpread(withMusic);
        r.mean = meanLuma(withMusic);
        r.audioShare = changedShare(withMusic, silentFrame);
        r.musicHash = fnv1a64(withMusic);
        r.silenceHash = fnv1a64(silentFrame);
        r.kind = classify(r);
        r.musicThumb = shrink(withMusic, o.width, o.height, factor);
        r.silenceThumb = shrink(silentFrame, o.width, o.height, factor);
        std::printf(
            "%-30s %-7s lit %5.1f%%  moving %5.1f%%  spread %5.1f  mean %5.1f  "
            "vs silence %5.1f%%  silent: least lit %5.1f%% moving %5.1f%%\n",
            r.name.c_str(), r.kind.c_str(), 100.0 * r.lit, 100.0 * r.moving, r.spread, r.mean,
            100.0 * r.audioShare, 100.0 * r.silentLitMin, 100.0 * r.silentMoving);
        std::fflush(stdout);
        results.push_back(std::move(r));
    }
    visualizer_destroy(viz);
    egl_host_close(&host);

    std::ofstream table(o.prefix + ".tsv");
    table << "# preset\tclass\tlit\tmoving\tspread\tmean luma\tdiffers from silence\t"
             "least lit in silence\tmoving in silence\tmusic frame hash\tsilence frame hash\n";
    int lively = 0;
    int sparse = 0;
    int still = 0;
    int black = 0;
    int silentBlack = 0;
    for (const Result& r : results) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s\t%s\t%.4f\t%.4f\t%.2f\t%.2f\t%.4f\t%.4f\t%.4f\t%016llx\t%016llx\n",
                      r.name.c_str(), r.kind.c_str(), r.lit, r.moving, r.spread, r.mean,
                      r.audioShare, r.silentLitMin, r.silentMoving,
                      static_cast<unsigned long long>(r.musicHash),
                      static_cast<unsigned long long>(r.silenceHash));
        table << line;
        lively += r.kind == "lively" ? 1 : 0;
        sparse += r.kind == "sparse" ? 1 : 0;
        still += r.kind == "static" ? 1 : 0;
        black += r.kind == "black" ? 1 : 0;
        silentBlack += r.silentLitMin < 0.01 ? 1 : 0;
    }
    bool ok = table.good();
    ok = writeSheet(o.prefix + "-music.png", results, Sheet::Music, kThumbWidth, thumbHeight) && ok;
    if (o.early != 0) {
        ok = writeSheet(o.prefix + "-music-early.png", results, Sheet::Early, kThumbWidth,
                        thumbHeight) &&
             ok;
    }
    if (!o.musicOnly) {
        ok = writeSheet(o.prefix + "-silence.png", results, Sheet::Silence, kThumbWidth,
                        thumbHeight) &&
             ok;
    }
    std::printf(
        "%zu presets at %ux%u, frame %d: %d lively, %d sparse, %d static, %d black; "
        "%d black in the first 5 s of silence\n",
        results.size(), o.width, o.height, o.frame, lively, sparse, still, black, silentBlack);
    return ok ? 0 : 1;
}
