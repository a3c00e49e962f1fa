// The presets that come with the player, as the program meets them: the staged copy of
// "MilkDrop Data" (presets, generated textures and sprites), the native forms generated
// from the pack at build time, and the visualizer's flat interface on EGL (llvmpipe).

#define GL_GLEXT_PROTOTYPES 1

#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "tests/resources/pack_audio.h"
#include "tests/resources/pack_pictures.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/equation_snapshot.h"
#include "tests/visualizer/flat/egl_host.h"
#include "visualizer/expr/random_source.h"
#include "visualizer/flat/visualizer_flat.h"
#include "visualizer/flat/visualizer_handle.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/family_key.h"
#include "visualizer/presets/image_loader.h"
#include "visualizer/presets/preset_parser.h"

namespace {

namespace fs = std::filesystem;
using visualizer::Preset;

// Both paths are string macros that the build has to define.
const std::string kPresets = VORLIND_PACK_PRESETS;  // the staged copy
const std::string kCostTable = VORLIND_PACK_COSTS;

// Sorted because a directory iterator gives no fixed order. Subfolders are not entered, and the
// extension has to match in lower case.
std::vector<fs::path> packFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kPresets)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".milk" || ext == ".milk2") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// ---- What the pack uses ------------------------------------------------------------------

bool has(const std::string& text, const char* pattern) {
    // Searches anywhere in the text, so a pattern needs its own \b where a longer name could
    // contain it.
    return std::regex_search(text, std::regex(pattern));
}

// The newline keeps the end of one shader and the start of the other from joining into a name that
// neither holds.
std::string shaders(const Preset& p) { return p.warpShader + "\n" + p.compShader; }

// Gathers the equation code only; the shaders are another language and are searched through
// shaders().
std::string allCode(const Preset& p) {
    std::string code = p.perFrameInitCode + p.perFrameCode + p.perPixelCode + p.sprite.code;
    for (const auto& w : p.waves) code += w.initCode + w.perFrameCode + w.perPointCode;
    for (const auto& s : p.shapes) code += s.initCode + s.perFrameCode;
    return code;
}

// Disabled waves do not count. "additive" and "not additive" are therefore no opposites: a preset
// with one wave of each kind has both, and one with no enabled wave has neither.
bool anyWave(const Preset& p, const std::function<bool(const visualizer::CustomWaveData&)>& f) {
    return std::any_of(p.waves.begin(), p.waves.end(),
                       [&](const auto& w) { return w.enabled && f(w); });
}

// The same rule for shapes: the condition has to hold on one enabled shape, not be pieced together
// from several.
bool anyShape(const Preset& p, const std::function<bool(const visualizer::CustomShapeData&)>& f) {
    return std::any_of(p.shapes.begin(), p.shapes.end(),
                       [&](const auto& s) { return s.enabled && f(s); });
}

// Filters of the built-in composite, which runs only where a preset has no composite shader.
bool builtInComposite(const Preset& p) { return p.compShader.empty(); }

// The file name is passed beside the preset because the .milk2 form shows in the name and not in
// the parsed fields.
struct Feature {
    std::string name;
    std::function<bool(const Preset&, const std::string& file)> used;
};

std::vector<Feature> features() {
    std::vector<Feature> list;
    // The mode is taken modulo 8, so a preset that stores 9 counts for mode 1. `mode` is captured
    // by value since the predicates outlive the loop.
    for (int mode = 0; mode < 8; ++mode) {
        list.push_back({"built-in wave mode " + std::to_string(mode),
                        [mode](const Preset& p, const std::string&) {
                            return p.params.nwavemode % 8 == mode && p.params.fwavealpha > 0.0f;
                        }});
    }
    // Wraps a predicate on the preset alone into the two-argument form. `f` is copied into the
    // wrapper, while `list` is held by reference, so P serves only inside this function.
    const auto P = [&list](const char* name, std::function<bool(const Preset&)> f) {
        list.push_back({name, [f](const Preset& p, const std::string&) { return f(p); }});
    };
    P("built-in wave additive", [](const Preset& p) { return p.params.badditivewaves != 0; });
    P("built-in wave dots", [](const Preset& p) { return p.params.bwavedots != 0; });
    P("built-in wave thick", [](const Preset& p) { return p.params.bwavethick != 0; });
    P("custom wave, spectrum",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.bspectrum != 0; }); });
    P("custom wave, waveform",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.bspectrum == 0; }); });
    P("custom wave, additive",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.badditive != 0; }); });
    P("custom wave, not additive",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.badditive == 0; }); });
    P("custom wave, dots",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.busedots != 0; }); });
    P("custom wave, lines",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.busedots == 0; }); });
    P("custom wave, thick",
      [](const Preset& p) { return anyWave(p, [](const auto& w) { return w.bdrawthick != 0; }); });
    P("custom wave, per-point code", [](const Preset& p) {
        return anyWave(p, [](const auto& w) { return !w.perPointCode.empty(); });
    });
    P("custom shape, textured",
      [](const Preset& p) { return anyShape(p, [](const auto& s) { return s.textured != 0; }); });
    P("custom shape, instanced",
      [](const Preset& p) { return anyShape(p, [](const auto& s) { return s.num_inst > 1; }); });
    P("custom shape, additive",
      [](const Preset& p) { return anyShape(p, [](const auto& s) { return s.additive != 0; }); });
    P("custom shape, per-frame code", [](const Preset& p) {
        return anyShape(p, [](const auto& s) { return !s.perFrameCode.empty(); });
    });
    // A thick outline with a border alpha of zero would not be seen, so it does not count as use.
    P("custom shape, thick outline", [](const Preset& p) {
        return anyShape(p, [](const auto& s) { return s.thickoutline != 0 && s.border_a > 0; });
    });
    P("sprite", [](const Preset& p) { return p.sprite.enabled; });
    P("sprite with a colour key",
      [](const Preset& p) { return p.sprite.enabled && p.sprite.hasColorKey; });
    P("warp shader", [](const Preset& p) { return !p.warpShader.empty(); });
    P("composite shader", [](const Preset& p) { return !p.compShader.empty(); });
    // Matches the lq, mq and hq names. The volume textures have no underscore after "noise" and so
    // need the pattern below.
    P("2-D noise textures",
      [](const Preset& p) { return has(shaders(p), "sampler_noise_[lmh]q"); });
    P("volume noise textures", [](const Preset& p) { return has(shaders(p), "sampler_noisevol"); });
    // Either spelling counts, the helper function or the sampler itself.
    P("blur level 1", [](const Preset& p) { return has(shaders(p), "GetBlur1|sampler_blur1"); });
    P("blur level 2", [](const Preset& p) { return has(shaders(p), "GetBlur2|sampler_blur2"); });
    P("blur level 3", [](const Preset& p) { return has(shaders(p), "GetBlur3|sampler_blur3"); });
    // The word boundaries keep names such as freq1 from passing as a q variable.
    P("q variables in a shader", [](const Preset& p) { return has(shaders(p), "\\bq[0-9]+\\b"); });
    P("generated texture by name",
      [](const Preset& p) { return has(shaders(p), "sampler_vorlind_[a-z]+"); });
    P("generated texture, random slot",
      [](const Preset& p) { return has(shaders(p), "sampler_rand[0-9][0-9]"); });
    P("per-pixel motion", [](const Preset& p) { return !p.perPixelCode.empty(); });
    // All three must be above zero, since with no alpha or no count along one axis there is no
    // vector to see.
    P("motion vectors", [](const Preset& p) {
        return p.params.mv_a > 0.0f && p.params.nmotionvectorsx > 0.0f &&
               p.params.nmotionvectorsy > 0.0f;
    });
    P("borders", [](const Preset& p) {
        return (p.params.ob_size > 0.0f && p.params.ob_a > 0.0f) ||
               (p.params.ib_size > 0.0f && p.params.ib_a > 0.0f);
    });
    // From here on, predicates that ask builtInComposite() ignore a setting in a preset with its
    // own composite shader, where the value may be stored but has no effect.
    P("echo",
      [](const Preset& p) { return builtInComposite(p) && p.params.fvideoechoalpha > 0.0f; });
    P("darken", [](const Preset& p) { return builtInComposite(p) && p.params.bdarken != 0; });
    P("invert", [](const Preset& p) { return builtInComposite(p) && p.params.binvert != 0; });
    P("brighten", [](const Preset& p) { return builtInComposite(p) && p.params.bbrighten != 0; });
    P("solarize", [](const Preset& p) { return builtInComposite(p) && p.params.bsolarize != 0; });
    P("gamma", [](const Preset& p) { return builtInComposite(p) && p.params.fgammaadj != 1.0f; });
    P("darkened centre", [](const Preset& p) { return p.params.bdarkencenter != 0; });
    P("hue shading",
      [](const Preset& p) { return builtInComposite(p) && p.params.fshader > 0.0f; });
    P("texture wrap off", [](const Preset& p) { return p.params.btexwrap == 0; });
    // The boundary matters here: without it gmegabuf( would match too, and megabuf could look
    // covered by presets that never use it.
    P("megabuf", [](const Preset& p) { return has(allCode(p), "\\bmegabuf\\("); });
    P("gmegabuf", [](const Preset& p) { return has(allCode(p), "\\bgmegabuf\\("); });
    P("loop or while", [](const Preset& p) { return has(allCode(p), "\\b(loop|while)\\("); });
    // The length test comes first so that size() - 6 cannot wrap round on a short name.
    list.push_back({".milk2 form", [](const Preset&, const std::string& file) {
                        return file.size() > 6 && file.compare(file.size() - 6, 6, ".milk2") == 0;
                    }});
    return list;
}

TEST(PresetPack, EveryFeatureInAtLeastTwoPresets) {
    const std::vector<fs::path> files = packFiles();
    ASSERT_GE(files.size(), 100u) << "a pack of at least a hundred";
    // Preset names by feature. They are filled from the predicates, so one preset usually stands
    // under many features.
    std::map<std::string, std::vector<std::string>> users;
    std::map<std::string, int> families;
    for (const fs::path& file : files) {
        Preset preset;
        ASSERT_TRUE(visualizer::PresetParser::parseFile(file.string(), preset)) << file;
        for (const Feature& f : features()) {
            if (f.used(preset, file.filename().string())) users[f.name].push_back(preset.name);
        }
        ++families[visualizer::extractFamilyKey(preset.name)];
        // The parse above leaves the block to the parser's default; this one asks for the first by
        // name, so a file lacking it fails here.
        if (file.extension() == ".milk2") {
            Preset first;
            EXPECT_TRUE(visualizer::PresetParser::parseFile(
                file.string(), first, visualizer::PresetParser::Milk2Preset::Preset1))
                << file << " holds both blocks";
        }
    }
    for (const Feature& f : features()) {
        // Indexing creates an empty list for a feature that no preset uses, which then fails with
        // size 0 under the feature's name.
        EXPECT_GE(users[f.name].size(), 2u) << f.name;
    }
    EXPECT_EQ(families["Vorlind Sign In"], 1) << "the sign-in backdrop, alone in its family";
    int grouped = 0;
    // Only families of two or more count; a preset alone in its family adds nothing.
    for (const auto& [key, members] : families) grouped += members > 1 ? 1 : 0;
    EXPECT_GE(grouped, 10) << "variants group into families";
}

// The images the build draws for the pack are stored premultiplied: where a pixel is
// transparent it is black, so that a sprite blend that ignores alpha shows only the picture.
TEST(PresetPack, GeneratedImagesAreBlackWhereTransparent) {
    int withAlpha = 0;
    for (const char* folder : {"textures", "sprites"}) {
        // The image folders lie beside the presets folder in the staged copy.
        const fs::path dir = fs::path(kPresets).parent_path() / folder;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& entry : fs::directory_iterator(dir)) {
            visualizer::ImageData image;
            ASSERT_TRUE(visualizer::loadImage(entry.path().string(), image)) << entry.path();
            std::size_t over = 0;
            bool transparent = false;
            for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
                const uint8_t a = image.pixels[i + 3];
                transparent = transparent || a < 255;
                // Premultiplied colour can never exceed its alpha. At alpha 128 a channel of 100
                // passes and one of 200 is counted; at alpha 0 only black passes.
                for (std::size_t c = 0; c < 3; ++c) over += image.pixels[i + c] > a ? 1 : 0;
            }
            withAlpha += transparent ? 1 : 0;
            EXPECT_EQ(over, 0u) << entry.path() << ": colour above its alpha";
        }
    }
    // Guards the check above: were the images all opaque, no colour could exceed an alpha of 255
    // and the test would prove nothing.
    EXPECT_GE(withAlpha, 2) << "the emblem and the moon have transparent grounds";
}

// ---- On screen ---------------------------------------------------------------------------

// Every shipped preset is drawn three times (native, on the register machine, in silence):
// a small picture and two seconds a run keep that short on a two-core machine, and are
// still enough for a picture to show its motion and its answer to the music.
constexpr uint32_t kWidth = 160;
// 160 by 90 gives 14400 pixels, so a share of 0.02 in the checks below is 288 pixels and 0.05 is
// 720.
constexpr uint32_t kHeight = 90;
constexpr int kFrames = 120;
// Given to each reset, so that runs to be compared start from the same state.
constexpr uint32_t kSeed = 7;

using vorlind::changedShare;
using vorlind::litShare;
using vorlind::lumaSpread;
using vorlind::Picture;

// Counts the native runs of every bound block: the binding's function is swapped for one
// that counts, by the binding's frame, and calls the generated function.
struct NativeRuns {
    struct Entry {
        eel2_aot_fn fn;
        long runs;
    };
    // The binding holds a plain function pointer, which can carry no state of its own. The address
    // of the frame passed to the call is therefore the key that leads back to the generated
    // function.
    static std::unordered_map<const double*, Entry>& table() {
        static std::unordered_map<const double*, Entry> entries;
        return entries;
    }
    // at() throws for a frame that was never watched, so a stray call cannot pass unnoticed.
    static void counted(double* frame) {
        Entry& e = table().at(frame);
        ++e.runs;
        e.fn(frame);
    }
    // The generated function is saved before it is replaced. Watch a binding once only: a second
    // call would save `counted` as the function to run, and it would call itself without end. The
    // frame's storage must also stay where it is while watched.
    static void watch(visualizer::AotBinding& b) {
        table()[b.frame.data()] = {b.fn, 0};
        b.fn = &counted;
    }
    static long runs(const visualizer::AotBinding& b) { return table().at(b.frame.data()).runs; }
};

// The frames of one run: the last, the one kMotionSpan frames before it, and how many
// colour values of either were not finite numbers.
struct Rendered {
    Picture last;
    Picture earlier;
    std::size_t nonFinite = 0;
};

// The pictures compared for motion are frames 110 and 120, a sixth of a second apart.
constexpr int kMotionSpan = 10;

// Owns the EGL context, a float framebuffer and one visualizer, and drives them a frame at a time.
// Tests check ready(), set the preset directory, call show() to bring a preset up, then pair each
// reset() with a run() so that the runs start alike.
class PackRig {
public:
    PackRig() {
        // The context has to come first; all GL calls below depend on it.
        open_ = egl_host_open(&host_, kWidth, kHeight);
        if (!open_) return;
        // The frames end in floating-point pixels, where a NaN or an infinity that a shader
        // writes stays visible (an 8-bit framebuffer would store it as some colour).
        glCreateTextures(GL_TEXTURE_2D, 1, &floatTexture_);
        glTextureStorage2D(floatTexture_, 1, GL_RGBA32F, kWidth, kHeight);
        glCreateFramebuffers(1, &floatFramebuffer_);
        glNamedFramebufferTexture(floatFramebuffer_, GL_COLOR_ATTACHMENT0, floatTexture_, 0);
        // `open_` now also covers the framebuffer, so an incomplete one makes ready() false.
        open_ = glCheckNamedFramebufferStatus(floatFramebuffer_, GL_FRAMEBUFFER) ==
                GL_FRAMEBUFFER_COMPLETE;
        viz_ = visualizer_create(nullptr);
        if (viz_ == nullptr || !visualizer_init(viz_, kWidth, kHeight)) return;
        // With advance, shuffle, transitions and lookahead off, the preset on screen changes only
        // when a test asks, and no blend with another preset gets into the pictures.
        visualizer_set_auto_advance(viz_, false);
        visualizer_set_shuffle_enabled(viz_, false);
        visualizer_set_transitions_enabled(viz_, false);
        visualizer_set_lookahead_enabled(viz_, false);
        visualizer_set_audio_delay(viz_, 0.0f, vorlind::PackAudio::kRate);
    }
    // Taken down in reverse: the visualizer and the GL objects go while the context still exists,
    // and the context last.
    ~PackRig() {
        visualizer_destroy(viz_);
        if (floatFramebuffer_ != 0) glDeleteFramebuffers(1, &floatFramebuffer_);
        if (floatTexture_ != 0) glDeleteTextures(1, &floatTexture_);
        egl_host_close(&host_);
    }
    bool ready() const { return open_ && viz_ != nullptr; }
    VisualizerEngine* viz() const { return viz_; }
    visualizer::MilkDropEngine& engine() const { return *viz_->engine; }

    // One step of the player's loop: a sixtieth of a second of audio goes in, a loaded preset is
    // taken over if one waits, then the frame is drawn. The size passed is in floats, 1470 for 735
    // stereo pairs.
    void frame(vorlind::PackAudio& audio) {
        audio.fill(block_);
        visualizer_push_audio(viz_, block_.data(), static_cast<uint32_t>(block_.size()));
        visualizer_try_activate_pending(viz_);
        const VisualizerGlTarget target{floatFramebuffer_, kWidth, kHeight};
        visualizer_render_frame(viz_, &target);
    }

    // Shows the deck's preset `index` (its name given), pumping frames until it is active.
    bool show(int index, const std::string& name) {
        // The load only asks for the preset; the takeover happens in frame(), which is why the
        // name is polled while frames run. Silent audio keeps music out of the frames before the
        // test reset.
        if (!visualizer_load_preset_at(viz_, index)) return false;
        vorlind::PackAudio quiet(true);
        return vtest::eventually([&] {
            frame(quiet);
            return name == visualizer_get_active_preset_name(viz_);
        });
    }

    // From the test reset (the expression engine's random source too), with or without the
    // native forms bound.
    void reset(bool native) {
        // The variable is set just for the reset, where the engine decides what to bind, and
        // cleared right after, so that a later reset(true) binds the native forms again.
        if (!native) ::setenv("MILKDROP_DISABLE_AOT", "1", 1);
        xev_tree_reset_rand();
        // Audio still waiting from the run before would otherwise reach the first frames of the
        // next one.
        visualizer_flush_delay_buffer(viz_);
        visualizer_reset_for_test(viz_, kSeed);
        ::unsetenv("MILKDROP_DISABLE_AOT");
    }

    Rendered run(bool silent) {
        // A new generator each time starts from sample 0, so two runs with sound hear identical
        // audio.
        vorlind::PackAudio audio(silent);
        Rendered out;
        for (int i = 1; i <= kFrames; ++i) {
            frame(audio);
            // Counting from 1 makes this the picture after 110 frames. Both reads add to the same
            // non-finite count.
            if (i == kFrames - kMotionSpan) out.earlier = read(out.nonFinite);
        }
        out.last = read(out.nonFinite);
        return out;
    }

private:
    // The frame as 8-bit colour, rounded as an 8-bit framebuffer stores it; the non-finite
    // values are counted into `nonFinite`.
    Picture read(std::size_t& nonFinite) const {
        // Widened to size_t before multiplying; the result is 57600 floats.
        std::vector<float> values(std::size_t{kWidth} * kHeight * 4);
        glFinish();
        // GL takes the buffer's size in bytes, not in values, and writes no more than that.
        glGetTextureImage(floatTexture_, 0, GL_RGBA, GL_FLOAT,
                          static_cast<GLsizei>(values.size() * sizeof(float)), values.data());
        Picture pixels(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float v = values[i];
            // Tested before the rounding, since lround has no defined result for a NaN. The
            // skipped value stays 0 from the vector's construction, and alpha is checked like the
            // colours.
            if (!std::isfinite(v)) {
                ++nonFinite;
                continue;
            }
            // Clamped first because a float target keeps values outside 0 to 1; 0.5 becomes 127.5
            // and rounds to 128.
            pixels[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        }
        return pixels;
    }

    EglHost host_{};
    bool open_ = false;
    // Zero means not created, which the destructor checks after a constructor that returned early.
    GLuint floatTexture_ = 0;
    GLuint floatFramebuffer_ = 0;
    VisualizerEngine* viz_ = nullptr;
    std::vector<float> block_;
};

// The bindings of every block the engine runs natively, by registry slot.
std::vector<std::pair<int, visualizer::AotBinding*>> bindings(visualizer::MilkDropEngine& e) {
    // The pointers are borrowed from the engine and are fetched anew after each reset, which may
    // replace the bindings. Null stands for a block that is not bound natively. The init blocks
    // are left out, as they do not run once a frame.
    std::vector<std::pair<int, visualizer::AotBinding*>> out = {
        {visualizer::kAotSlotFrame, engineView(e).current().aotFrame.get()},
        {visualizer::kAotSlotPixel, engineView(e).current().aotPixel.get()}};
    // The engine has four waves and four shapes, and a block's slot is the first slot of its kind
    // plus the index.
    for (int i = 0; i < 4; ++i) {
        const auto k = static_cast<std::size_t>(i);
        out.push_back({visualizer::kAotSlotWaveFrame + i, engineView(e).waves()[k].aotFrame.get()});
        out.push_back({visualizer::kAotSlotWavePoint + i, engineView(e).waves()[k].aotPoint.get()});
        out.push_back(
            {visualizer::kAotSlotShapeFrame + i, engineView(e).shapes()[k].aotFrame.get()});
    }
    return out;
}

// The code blocks of the preset on screen that hold text but did not compile: the generator
// compiles each block as the engine does and writes a native form for every block that
// compiles, so a block with text and no native form is broken (the engine would run it
// as nothing, without a word).
std::vector<std::string> brokenBlocks(const visualizer::MilkDropEngine& e,
                                      const eel2_aot_preset_t& row) {
    const Preset& p = engineView(e).current().preset;
    // Pairs each block's text with its registry slot, so that one loop below can compare the two.
    std::vector<std::pair<std::string, int>> blocks = {
        {p.perFrameInitCode, visualizer::kAotSlotInit},
        {p.perFrameCode, visualizer::kAotSlotFrame},
        {p.perPixelCode, visualizer::kAotSlotPixel}};
    std::vector<std::string> broken;
    for (int i = 0; i < 4; ++i) {
        const auto k = static_cast<std::size_t>(i);
        blocks.push_back({p.waves[k].perFrameCode, visualizer::kAotSlotWaveFrame + i});
        blocks.push_back({p.waves[k].perPointCode, visualizer::kAotSlotWavePoint + i});
        blocks.push_back({p.shapes[k].initCode, visualizer::kAotSlotShapeInit + i});
        blocks.push_back({p.shapes[k].perFrameCode, visualizer::kAotSlotShapeFrame + i});
        // Judged by the engine's own code handle, where a negative value means there is no
        // compiled code, and not by a registry slot as the other wave blocks are.
        if (!p.waves[k].initCode.empty() && engineView(e).waves()[k].initCode < 0) {
            broken.push_back("wave " + std::to_string(i) + " init");
        }
    }
    for (const auto& [code, slot] : blocks) {
        // An empty block has no native form either, and that is no fault; only text without a
        // function is reported.
        if (!code.empty() && row.exprs[slot].fn == nullptr) {
            broken.push_back("slot " + std::to_string(slot));
        }
    }
    // The sprite's code also has no registry slot here and is judged by its handle, but only when
    // the sprite is enabled.
    if (p.sprite.enabled && !p.sprite.code.empty() && engineView(e).sprite().frameCode < 0) {
        broken.push_back("sprite code");
    }
    return broken;
}

// One PNG of the pictures in deck order, six a row, when VORLIND_PACK_CONTACT_SHEET names it.
void writeContactSheet(const std::vector<Picture>& pictures) {
    const char* path = std::getenv("VORLIND_PACK_CONTACT_SHEET");
    if (path == nullptr || *path == '\0' || pictures.empty()) return;
    constexpr std::size_t kColumns = 6;
    constexpr std::size_t kGap = 4;
    // Rounded up so that a last, partly filled row still gets its space: 100 pictures need (100 +
    // 5) / 6 = 17 rows.
    const std::size_t rows = (pictures.size() + kColumns - 1) / kColumns;
    const std::size_t width = kColumns * (kWidth + kGap) + kGap;
    const std::size_t height = rows * (kHeight + kGap) + kGap;
    // Filled with a dark grey, which stays visible in the gaps and in the unused places of the
    // last row.
    std::vector<uint8_t> sheet(width * height * 3, 40);
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        // Picture 7 goes to column 1 of row 1, so x0 = 4 + 164 = 168 and, by the next line, y0 = 4
        // + 94 = 98.
        const std::size_t x0 = kGap + (k % kColumns) * (kWidth + kGap);
        const std::size_t y0 = kGap + (k / kColumns) * (kHeight + kGap);
        for (std::size_t y = 0; y < kHeight; ++y) {
            for (std::size_t x = 0; x < kWidth; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    // The sheet has three bytes a pixel and the pictures four, so alpha is dropped
                    // on the way.
                    sheet[((y0 + y) * width + x0 + x) * 3 + c] =
                        pictures[k][(y * kWidth + x) * 4 + c];
                }
            }
        }
    }
    // The last argument is the length of a row in bytes; the writer returns 0 on failure.
    EXPECT_NE(stbi_write_png(path, static_cast<int>(width), static_cast<int>(height), 3,
                             sheet.data(), static_cast<int>(width * 3)),
              0)
        << path;
}

// Takes the presets through three runs from one seed: native with music, on the register machine
// with music, and native in silence. The first two must agree, and the first and third must
// differ.
TEST(PresetPack, EveryPresetCompilesRunsNativelyAndAnswersTheAudio) {
    PackRig rig;
    ASSERT_TRUE(rig.ready()) << "no OpenGL 4.5 core context on surfaceless EGL";
    visualizer_set_preset_directory(rig.viz(), kPresets.c_str());
    const int count = visualizer_get_preset_count(rig.viz());
    // The deck must hold the same number of presets as the folder, or a file the visualizer passed
    // over would go untested.
    ASSERT_EQ(count, static_cast<int>(packFiles().size()));
    std::vector<Picture> pictures;
    for (int index = 0; index < count; ++index) {
        const std::string name = visualizer_get_preset_name_at(rig.viz(), index);
        // VORLIND_PACK_ONLY=TEXT takes just the presets whose names hold TEXT.
        if (const char* only = std::getenv("VORLIND_PACK_ONLY");
            only != nullptr && name.find(only) == std::string::npos) {
            continue;
        }
        SCOPED_TRACE(name);
        // Fatal on failure, since all that follows would measure some other preset under this
        // name.
        ASSERT_TRUE(rig.show(index, name));
        visualizer::MilkDropEngine& engine = rig.engine();
        const Preset& preset = engineView(engine).current().preset;
        // Both sides are yes-or-no answers: no shader text goes with id 0, and text goes with a
        // real id. A mismatch either way fails.
        EXPECT_EQ(preset.warpShader.empty(), engineView(engine).current().warpShaderId == 0)
            << "a warp shader that did not compile falls back to the built-in one";
        EXPECT_EQ(preset.compShader.empty(), engineView(engine).current().compShaderId == 0)
            << "a composite shader that did not compile falls back to the built-in one";

        // The registry is looked up by file name, not by the path or the preset's display name.
        const eel2_aot_preset_t* row =
            eel2_aot_find_preset(visualizer::presetFileName(preset.path).c_str());
        ASSERT_NE(row, nullptr) << "the build generated the pack's native forms";

        // The native run: every block with a native form bound, and run.
        rig.reset(true);
        int native = 0;
        for (const auto& [slot, binding] : bindings(engine)) {
            const bool offered = row->exprs[slot].fn != nullptr;
            // Holds in both directions: a form on offer must be bound, and nothing may be bound
            // that the registry does not offer.
            ASSERT_EQ(binding != nullptr, offered) << "slot " << slot;
            if (binding == nullptr) continue;
            // Watched after the reset, which sets the bindings up, and before the run, so the
            // count covers exactly these frames.
            NativeRuns::watch(*binding);
            ++native;
        }
        EXPECT_GT(native, 0);
        EXPECT_EQ(brokenBlocks(engine, *row), std::vector<std::string>{})
            << "every block with code compiles";
        const Rendered withAudio = rig.run(false);
        // Taken now because the next reset wipes the values this run ended with.
        const presettest::EquationSnapshot nativeValues =
            presettest::equationSnapshot(engine, true);
        for (const auto& [slot, binding] : bindings(engine)) {
            // At least once a frame; blocks that run per vertex or per point reach far higher
            // counts.
            if (binding != nullptr) EXPECT_GE(NativeRuns::runs(*binding), kFrames) << slot;
        }

        // The register machine from the same start: the same values, bit for bit.
        rig.reset(false);
        // Shows that the switch took effect; with a native form still bound, the comparison below
        // would set native code against itself.
        for (const auto& [slot, binding] : bindings(engine)) ASSERT_EQ(binding, nullptr) << slot;
        const Rendered onMachine = rig.run(false);
        presettest::expectSameSnapshot(nativeValues, presettest::equationSnapshot(engine, true),
                                       "native / machine");
        // changedShare() lets a channel differ by up to six steps, so the bit-exact proof is the
        // snapshot above, and this one shows that the drawing agrees as well.
        EXPECT_EQ(changedShare(withAudio.last, onMachine.last), 0.0) << "the same picture";

        // The picture draws, moves and answers the audio, and stays a picture in silence.
        rig.reset(true);
        // Same seed and same native forms as the first run, so the audio is the one thing that
        // differs between the two pictures.
        const Rendered silent = rig.run(true);
        EXPECT_EQ(withAudio.nonFinite + silent.nonFinite, 0u) << "no NaN or infinity on screen";
        EXPECT_GT(lumaSpread(withAudio.last), 4.0) << "not a flat picture";
        EXPECT_GT(litShare(withAudio.last), 0.05) << "not black with the music";
        EXPECT_GT(changedShare(withAudio.earlier, withAudio.last), 0.02)
            << "not static with the music";
        EXPECT_GT(litShare(silent.last), 0.02) << "not black in silence";
        EXPECT_GT(changedShare(withAudio.last, silent.last), 0.02)
            << "the picture follows the audio";
        // The picture with music goes on the contact sheet; presets skipped by the name filter
        // leave no gap there.
        pictures.push_back(withAudio.last);
    }
    writeContactSheet(pictures);
}

// A user's edit of an installed preset: the edited block runs in the evaluator (and does
// what the edit says), the preset's unedited blocks stay native.
TEST(PresetPack, AnEditedPresetRunsItsEditInTheEvaluator) {
    const fs::path original = fs::path(kPresets) / "Ember Lattice.milk";
    ASSERT_TRUE(fs::exists(original));
    vtest::TempDir dir;
    fs::create_directories(dir.path() / "presets");
    std::ifstream in(original);
    std::ostringstream edited;
    std::string line;
    bool changed = false;
    while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix, and the "=" keeps per_frame_10 and the init
        // lines out. The statement is added to the first such line only.
        if (!changed && line.rfind("per_frame_1=", 0) == 0) {
            line += " q31 = 0.625;";
            changed = true;
        }
        edited << line << "\n";
    }
    ASSERT_TRUE(changed);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // visualizer reads the folder.
    std::ofstream(dir.path() / "presets" / "Ember Lattice.milk") << edited.str();

    PackRig rig;
    ASSERT_TRUE(rig.ready());
    visualizer_set_preset_directory(rig.viz(), (dir.path() / "presets").c_str());
    // The folder holds this one preset, so it is at index 0.
    ASSERT_TRUE(rig.show(0, "Ember Lattice"));
    visualizer::MilkDropEngine& engine = rig.engine();
    EXPECT_FALSE(engineView(engine).current().aotFrame) << "the edited per-frame block";
    EXPECT_TRUE(engineView(engine).current().aotPixel) << "the unedited per-pixel block";
    rig.reset(true);
    rig.run(false);
    // q31 is q[30] because the array counts from zero. 0.625 has an exact binary form, so the
    // values can be compared for equality.
    EXPECT_EQ(*engineView(engine).current().frameVars.q[30], 0.625);
}

TEST(PresetPack, TheShippedCostTableKeepsEveryPresetOnAuto) {
    PackRig rig;
    ASSERT_TRUE(rig.ready());
    visualizer_set_preset_directory(rig.viz(), kPresets.c_str());
    const int count = visualizer_get_preset_count(rig.viz());
    ASSERT_TRUE(visualizer_load_preset_costs(rig.viz(), kCostTable.c_str()));
    std::set<std::string> named;
    std::ifstream table(kCostTable);
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The name is what follows the last tab. In a line without a tab, rfind gives npos, and
        // adding 1 wraps to 0, so the whole line is taken.
        named.insert(line.substr(line.rfind('\t') + 1));
    }
    for (int i = 0; i < count; ++i) {
        const std::string name = visualizer_get_preset_name_at(rig.viz(), i);
        EXPECT_EQ(named.count(name), 1u) << name << " has a measured cost";
        EXPECT_TRUE(visualizer_is_preset_offered(rig.viz(), name.c_str())) << name;
    }
    // Together with the lookups above this makes the two sets equal: no preset is missing from the
    // table, and the table names none that the deck lacks.
    EXPECT_EQ(named.size(), static_cast<std::size_t>(count)) << "no stale rows";
    // The call returns how many presets stay on offer under the limit, so getting `count` back
    // means that none was dropped.
    EXPECT_EQ(visualizer_set_preset_cost_limit(rig.viz(), -1), count)
        << "Auto without a calibration keeps costs up to 60";
    EXPECT_EQ(visualizer_set_preset_cost_limit(rig.viz(), 100), count);
}

}  // namespace
