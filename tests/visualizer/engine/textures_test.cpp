// External textures, random slots, sprite images with their colour key and cache, image
// caps, and the complexity score.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "tests/support/temp_dir.h"
#include "tests/visualizer/engine/engine_test_view.h"
#include "tests/visualizer/engine/recording_log.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/presets/image_loader.h"
#include "visualizer/presets/preset_parser.h"
#include "visualizer/presets/texture_rules.h"

namespace {

namespace fs = std::filesystem;
using visualizer::MilkDropEngine;

// A width x height image: opaque magenta at (0,0), opaque black at (1,0), the rest grey.
std::vector<uint8_t> pixels(int width, int height) {
    // The size is widened to size_t before multiplying, so a large width and height do not
    // overflow int. The fill sets all four channels to 128, and the loop then raises each alpha
    // byte (index 3, 7, 11 and so on) to 255.
    std::vector<uint8_t> p(static_cast<std::size_t>(width) * height * 4, 128);
    for (std::size_t i = 3; i < p.size(); i += 4) p[i] = 255;
    const uint8_t magenta[] = {255, 0, 255, 255};
    const uint8_t black[] = {0, 0, 0, 255};
    // Bytes 0 to 7 are overwritten, so the image needs at least two pixels in total; a 1x1 image
    // would be written past its end.
    std::copy(magenta, magenta + 4, p.begin());
    std::copy(black, black + 4, p.begin() + 4);
    return p;
}

// A failed ASSERT returns from this helper only, so the calling test carries on and its later
// checks fail as well. The last argument is the row stride in bytes, four per pixel.
void writePng(const std::string& path, int width, int height) {
    const std::vector<uint8_t> p = pixels(width, height);
    ASSERT_NE(stbi_write_png(path.c_str(), width, height, 4, p.data(), width * 4), 0) << path;
}

// JPEG drops alpha and is lossy even at quality 90, so files written here suit checks of size, not
// of exact pixel values.
void writeJpg(const std::string& path, int width, int height) {
    const std::vector<uint8_t> p = pixels(width, height);
    ASSERT_NE(stbi_write_jpg(path.c_str(), width, height, 4, p.data(), 90), 0) << path;
}

// Each test gets its own temporary folder tree and engine. The order of the members matters: the
// engine is given pointers to the renderer and the log, so both are declared before it and are
// destroyed after it.
class Textures : public testing::Test {
protected:
    vtest::TempDir root;
    presettest::RecordingRenderer renderer;
    presettest::RecordingLog log;
    MilkDropEngine engine{{&renderer, &log}};

    void SetUp() override {
        fs::create_directories(root.path() / "presets");
        fs::create_directories(root.path() / "textures");
        fs::create_directories(root.path() / "sprites");
        engine.setPresetDirectory((root.path() / "presets").string());
    }
    // Folder and name are joined without a separator, so the folder string has to end in one;
    // otherwise the file would land beside the folder, under a merged name.
    std::string textures(const std::string& name) {
        return engine.images().texturesFolder() + name;
    }
    std::string sprites(const std::string& name) { return engine.images().spritesFolder() + name; }
    const presettest::RecordingRenderer::Texture* texture(uint32_t id) {
        return renderer.texture(id);
    }
};

TEST(TextureRules, SamplerNamesAndRandomSlots) {
    struct Case {
        const char* sampler;
        const char* name;
    };
    // The prefix "sampler_" goes first, then a two-letter filter prefix such as "fw_". A strip
    // that would leave nothing is not made, which is why "sampler_fw_" gives "fw_" and "sampler_"
    // stays whole.
    const Case names[] = {{"sampler_pc_main", "main"},  {"sampler_foo", "foo"},
                          {"samplerfoo", "samplerfoo"}, {"sampler_fw_", "fw_"},
                          {"sampler_", "sampler_"},     {"sampler_fw_noise", "noise"}};
    for (const Case& c : names) {
        EXPECT_EQ(visualizer::extractTextureBaseName(c.sampler), c.name) << c.sampler;
    }
    std::string hint;
    EXPECT_TRUE(visualizer::parseRandomSlotName("rand00", &hint));
    EXPECT_EQ(hint, "");
    EXPECT_TRUE(visualizer::parseRandomSlotName("rand03_smoke", &hint));
    EXPECT_EQ(hint, "smoke");
    // The hint still holds "smoke" from the call before, so this also shows that an empty hint
    // overwrites the old value.
    EXPECT_TRUE(visualizer::parseRandomSlotName("rand12_", &hint));
    EXPECT_EQ(hint, "");
    // In turn: one digit, text after the digits without an underscore, no digits, a capital
    // letter, and a letter as the second digit.
    for (const char* no : {"rand7", "rand07x", "random", "Rand00", "rand0a"}) {
        EXPECT_FALSE(visualizer::parseRandomSlotName(no, nullptr)) << no;
    }
}

TEST(TextureRules, WholeWordsAndComplexity) {
    EXPECT_EQ(visualizer::countOccurrences("for(int i=0;i<4;i++) format", "for"), 1);
    EXPECT_EQ(visualizer::countOccurrences("tex2D(s,uv)+tex2Dlod(s,uv)", "tex2D"), 1);
    // Both matches count, so neither an underscore nor a non-ASCII byte before the word makes it
    // part of a longer one. The literal is split because "\xC3f" would read the f as another hex
    // digit.
    EXPECT_EQ(visualizer::countOccurrences("_for \xC3"
                                           "for",
                                           "for"),
              2);
    EXPECT_EQ(visualizer::countOccurrences("forfor for", "for"), 1);

    visualizer::Preset p;
    p.warpShader = "a = tex2D(s, uv); b = tex2D(t, uv); for (;;) {}";
    EXPECT_EQ(visualizer::computeComplexityScore(p), 26);
    p.perPixelCode = "x=1;";
    EXPECT_EQ(visualizer::computeComplexityScore(p), 26 + 9);
    p.meshX = p.meshY = 200;
    // The larger mesh replaces the per-pixel share of 9 with 30; the two are not added.
    EXPECT_EQ(visualizer::computeComplexityScore(p), 26 + 30);
    p.shapes[0].enabled = p.shapes[1].enabled = true;
    p.shapes[0].sides = p.shapes[1].sides = 4;
    p.shapes[0].num_inst = p.shapes[1].num_inst = 30;
    EXPECT_EQ(visualizer::computeComplexityScore(p), 26 + 30 + 2);
    // Sides times instances is now close to 2^62, which fits in 64 bits, and the score saturates
    // at INT32_MAX instead of wrapping.
    p.shapes[0].sides = INT32_MAX;
    p.shapes[0].num_inst = INT32_MAX;  // would overflow 32-bit arithmetic
    EXPECT_EQ(visualizer::computeComplexityScore(p), INT32_MAX);
    p.compShader = "x";
    p.waves[1].enabled = true;
    // Disabling the shapes takes their huge counts out of the score, leaving 26 + 30 plus 10 for
    // the composite shader and the wave.
    p.shapes[0].enabled = p.shapes[1].enabled = false;
    EXPECT_EQ(visualizer::computeComplexityScore(p), 26 + 30 + 8 + 2);
}

TEST_F(Textures, NamedTexturesExtensionOrderFallbackAndCachedFailures) {
    // The files differ in size, so the width of the uploaded texture tells which one was picked.
    writePng(textures("clouds.png"), 4, 2);
    writeJpg(textures("clouds.jpg"), 8, 8);
    writePng(textures("bare"), 3, 3);
    writePng(sprites("logo.png"), 5, 5);
    const uint32_t clouds = engine.loadExternalTexture("clouds");
    ASSERT_NE(clouds, 0u);
    EXPECT_EQ(texture(clouds)->width, 8u) << ".jpg is tried before .png";
    EXPECT_EQ(engine.loadExternalTexture("clouds"), clouds);
    EXPECT_EQ(renderer.uploadCount(), 1u) << "decoded and uploaded once";
    EXPECT_EQ(texture(engine.loadExternalTexture("bare"))->width, 3u);
    EXPECT_EQ(texture(engine.loadExternalTexture("logo"))->width, 5u) << "sprites folder";
    EXPECT_EQ(log.count("I Loaded external texture: logo (5x5)"), 1);

    EXPECT_EQ(engine.loadExternalTexture("missing"), 0u);
    EXPECT_EQ(engine.loadExternalTexture("missing"), 0u);
    EXPECT_EQ(log.count("W Failed to load external texture: missing"), 1);
    // The path would lead back to the existing clouds files, so a result of 0 comes from refusing
    // the name, not from a missing file.
    EXPECT_EQ(engine.loadExternalTexture("../textures/clouds"), 0u) << "no folder parts";
}

TEST_F(Textures, RandomSlotsKeepTheirChoicePerPreset) {
    for (const char* name : {"smokeA.png", "SmokeB.jpg", "fire.png", "notes.txt"}) {
        writePng(textures(name), 2, 2);
    }
    // The seed 7 set here is the one passed to the expected hash at the end of the test.
    engine.resetForTest(7);
    engineView(engine).current().preset.path = "/p/One.milk";
    engineView(engine).current().preset.name = "One";
    const uint32_t smoke = engine.loadExternalTexture("rand00_smoke");
    ASSERT_NE(smoke, 0u);
    const std::string chosen = engine.pickRandomTexture("rand00_smoke", "smoke");
    EXPECT_TRUE(chosen == "smokeA" || chosen == "SmokeB") << chosen;
    EXPECT_EQ(engine.loadExternalTexture("rand00_smoke"), smoke);
    EXPECT_EQ(engineView(engine).randomTextureOwners()["rand00_smoke"], "/p/One.milk");

    EXPECT_EQ(engine.loadExternalTexture("rand01_water"), 0u);
    EXPECT_EQ(log.count("W No texture files for random slot: rand01_water"), 1);
    EXPECT_EQ(engine.loadExternalTexture("rand01_water"), 0u);
    EXPECT_EQ(log.count("W No texture files for random slot: rand01_water"), 1);
    // Only the path changes. A new owner makes the failed slot be tried and warned about again,
    // while the name stays "One" for the hash below.
    engineView(engine).current().preset.path = "/p/Two.milk";
    EXPECT_EQ(engine.loadExternalTexture("rand01_water"), 0u);
    EXPECT_EQ(log.count("W No texture files for random slot: rand01_water"), 2);

    // Deterministic mode: the pick is the documented hash of seed, preset, slot and hint.
    std::vector<std::string> all = {"SmokeB", "fire", "smokeA"};
    const uint64_t h = visualizer::deterministicTextureHash(7, "One", "rand05", "");
    // The list is in byte order, capitals first, without extensions and without notes.txt. The
    // index is the hash modulo 3, so a different listing order would change the pick.
    EXPECT_EQ(engine.pickRandomTexture("rand05", ""), all[h % all.size()]);
}

TEST_F(Textures, SpriteColourKeyCacheAndCandidates) {
    writePng(sprites("corner.png"), 4, 4);
    // The folder parts of the sprite name are dropped: the file is found in the sprites folder and
    // the cache key below holds just "corner.png".
    visualizer::PresetParser::parseString(
        "[SPRITE1_BEGIN]\nspritename=../../corner.png\nspritecolorkey=FF00FF\n"
        "code_1=x = 0.25; done = 0;\n[SPRITE1_END]\n",
        engineView(engine).current().preset);
    engine.setupExpressionContexts(engineView(engine).current());
    engineView(engine).setupSpriteContext();
    ASSERT_NE(engineView(engine).sprite().texture, 0u);
    const auto* t = texture(engineView(engine).sprite().texture);
    EXPECT_EQ(t->pixels[3], 0) << "opaque magenta becomes transparent";
    EXPECT_EQ((std::vector<uint8_t>(t->pixels.begin(), t->pixels.begin() + 3)),
              (std::vector<uint8_t>{0, 0, 0}))
        << "and black, so that the premultiplied blends do not show it";
    EXPECT_EQ(t->pixels[7], 255) << "black stays: the key is magenta";
    EXPECT_EQ(engineView(engine).textureCache().count("sprite:corner.png:ckff00ff"), 1u);
    // The sprite code does not set this variable, so 1.0 is its default; x becomes 0.25 once the
    // update has run the code.
    EXPECT_EQ(*engineView(engine).sprite().slot[visualizer::SpriteContext::kRepeatX], 1.0);
    engineView(engine).updateSpriteState();
    EXPECT_TRUE(engineView(engine).spriteActive());
    EXPECT_EQ(*engineView(engine).sprite().slot[visualizer::SpriteContext::kX], 0.25);

    engineView(engine).setupSpriteContext();
    EXPECT_EQ(log.count("I Sprite: cache hit 'corner.png' (4x4)"), 1);
    EXPECT_EQ(renderer.uploadCount(), 1u);

    // The key colour is part of the cache key, so the same file gets a second entry, with black as
    // the fallback key.
    engineView(engine).current().preset.sprite.hasColorKey = false;
    engineView(engine).setupSpriteContext();
    EXPECT_EQ(engineView(engine).textureCache().count("sprite:corner.png:ck000000"), 1u);
    EXPECT_EQ(texture(engineView(engine).sprite().texture)->pixels[7], 0)
        << "no key: black is keyed out";
}

TEST_F(Textures, SpriteOverrideThatFailsNamesBothCandidates) {
    writePng(sprites("corner.png"), 4, 4);
    visualizer::PresetParser::parseString("[SPRITE1_BEGIN]\nspritename=corner.png\n[SPRITE1_END]\n",
                                          engineView(engine).current().preset);
    engine.setupExpressionContexts(engineView(engine).current());
    ::setenv("MILKDROP_SPRITE_TEXTURE_OVERRIDE", (root.path() / "nothing.png").c_str(), 1);
    engineView(engine).setupSpriteContext();
    ::unsetenv("MILKDROP_SPRITE_TEXTURE_OVERRIDE");
    EXPECT_EQ(engineView(engine).sprite().texture, 0u);
    EXPECT_FALSE(engineView(engine).sprite().context);
    EXPECT_EQ(log.count("W Sprite: failed to load 'corner.png' candidates='" +
                        sprites("corner.png") + "' '" + textures("corner.png") + "'"),
              1);
    // corner.png exists in the sprites folder, so no upload means that a failed override does not
    // fall back to it.
    EXPECT_EQ(renderer.uploadCount(), 0u);
}

TEST_F(Textures, ImagesAreBoundedBeforeDecoding) {
    visualizer::ImageData image;
    // One pixel over the side limit but only one row high, so the file stays small and the width
    // is what gets it refused.
    writePng(textures("wide.png"), visualizer::kMaxImageSide + 1, 1);
    EXPECT_FALSE(visualizer::loadImage(textures("wide.png"), image));
    {
        // The inner scope closes the stream, so all bytes are on disk before loadImage reads the
        // file.
        std::ofstream big(textures("big.png"), std::ios::binary);
        big << std::string(visualizer::kMaxImageFileBytes + 1, '\0');
    }
    EXPECT_FALSE(visualizer::loadImage(textures("big.png"), image));
    {
        std::ofstream junk(textures("junk.png"), std::ios::binary);
        junk << "\x89PNG not really";
    }
    EXPECT_FALSE(visualizer::loadImage(textures("junk.png"), image));
    writePng(textures("ok.png"), 3, 2);
    ASSERT_TRUE(visualizer::loadImage(textures("ok.png"), image));
    EXPECT_EQ(image.width, 3);
    // 3 x 2 pixels at four bytes each.
    EXPECT_EQ(image.pixels.size(), 24u);
}

}  // namespace
