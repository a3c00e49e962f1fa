// Key conversions, aliases, the enabled gate of waves and shapes, and the sprite keys.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::Preset;
using visualizer::PresetParser;

// Starts from a default Preset, so a key that is ignored shows up as the field's default value.
Preset parse(const std::string& text) {
    Preset p;
    PresetParser::parseString(text, p);
    return p;
}

TEST(PresetKeys, ConversionsAndAliases) {
    struct Case {
        const char* text;
        std::function<double(const Preset&)> field;
        double expected;
    };
    // A number is read from the start of the value and the rest is ignored; text without a number
    // gives 0. Integer fields drop the fraction (7.9 becomes 7) and stop at INT32_MAX. When an
    // alias and the main key both appear, the main key wins whatever their order in the text. Mesh
    // sizes are held within 0 to 192.
    const Case cases[] = {
        {"zoom=1.5abc", [](const Preset& p) { return p.params.zoom; }, 1.5},
        {"zoom=abc", [](const Preset& p) { return p.params.zoom; }, 0.0},
        {"zoom=  -2e1", [](const Preset& p) { return p.params.zoom; }, -20.0},
        {"fdecay=0.9", [](const Preset& p) { return p.params.fdecay; }, double(0.9f)},
        {"btexwrap=0", [](const Preset& p) { return p.params.btexwrap; }, 0},
        {"nwavemode=7.9", [](const Preset& p) { return p.params.nwavemode; }, 7},
        {"nwavemode=99999999999", [](const Preset& p) { return p.params.nwavemode; }, INT32_MAX},
        {"nvideoechoorientation=-3", [](const Preset& p) { return p.params.nvideoechoorientation; },
         -3},
        {"nmotionvectorsy=4.5", [](const Preset& p) { return p.params.nmotionvectorsy; }, 4.5},
        {"bmodwavealphabyvolume=0.5",
         [](const Preset& p) { return p.params.bmodwavealphabyvolume; }, 0.5},
        {"wave_mystery=0.25", [](const Preset& p) { return p.params.fwaveparam; }, 0.25},
        {"fwaveparam=0.5\nwave_mystery=0.25", [](const Preset& p) { return p.params.fwaveparam; },
         0.5},
        {"bmaxwavecolor=1", [](const Preset& p) { return p.params.bmaximizewavecolor; }, 1},
        {"bmaxwavecolor=1\nbmaximizewavecolor=0",
         [](const Preset& p) { return p.params.bmaximizewavecolor; }, 0},
        {"fmodwavealphaend=0.5", [](const Preset& p) { return p.params.fmodwavealphaend; }, 0.5},
        {"ib_a=0.75", [](const Preset& p) { return p.params.ib_a; }, 0.75},
        {"nmeshx=48\nnmeshy=36", [](const Preset& p) { return p.meshX * 1000 + p.meshY; }, 48036},
        {"nmeshx=-5", [](const Preset& p) { return p.meshX; }, 0},
        {"nmeshy=193", [](const Preset& p) { return p.meshY; }, 192},
    };
    for (const Case& c : cases) {
        // The comparison is exact, so the expected 0.9 is written as double(0.9f), the value a
        // float field holds. The mesh case folds two fields into one number: 48 * 1000 + 36.
        EXPECT_EQ(c.field(parse(c.text)), c.expected) << c.text;
    }
}

TEST(PresetKeys, WavesAndShapesReadNothingUnlessEnabled) {
    // Wave 1 has no enabled key and wave 2 has it set to 0; both must keep their defaults.
    // Enabling wave 4 and shape 4 must not open the other slots.
    const Preset gated = parse(
        "wavecode_1_samples=100\nwave_1_per_frame1=a=1;\n"
        "wavecode_2_enabled=0\nwavecode_2_samples=100\n"
        "shapecode_0_sides=9\nshapecode_4_enabled=1\nwavecode_4_enabled=1\n");
    EXPECT_FALSE(gated.waves[1].enabled);
    EXPECT_EQ(gated.waves[1].samples, 512);
    EXPECT_TRUE(gated.waves[1].perFrameCode.empty());
    EXPECT_FALSE(gated.waves[2].enabled);
    EXPECT_EQ(gated.waves[2].samples, 512);
    EXPECT_EQ(gated.shapes[0].sides, 4);

    // Code lines are accepted with and without an underscore before their number, as in init1 and
    // init_1. An enabled value of 2 counts as on.
    const Preset open = parse(
        "wavecode_1_enabled=1\n"
        "wavecode_3_enabled=1\nwavecode_3_samples=-4\nwavecode_3_sep=3\nwavecode_3_a=0.5\n"
        "wavecode_3_badditive=1\nwave_3_init1=i=1;\nwave_3_per_frame_1=f=1;\n"
        "wave_3_per_point1=p=1;\n"
        "shapecode_3_enabled=2\nshapecode_3_num_inst=0\nshapecode_3_tex_zoom=2\n"
        "shapecode_3_border_b=0.5\nshape_3_init_1=s=1;\nshape_3_per_frame1=t=1;\n");
    EXPECT_TRUE(open.waves[1].enabled);
    // Wave 1 is enabled but sets nothing else, so its defaults stay in force.
    EXPECT_EQ(open.waves[1].samples, 512);
    EXPECT_EQ(open.waves[1].r, 1.0f);
    const auto& wave = open.waves[3];
    EXPECT_EQ(wave.samples, 0) << "a negative count is clamped";
    EXPECT_EQ(wave.sep, 3);
    EXPECT_EQ(wave.a, 0.5f);
    EXPECT_EQ(wave.badditive, 1);
    EXPECT_EQ(wave.initCode, "i=1;");
    EXPECT_EQ(wave.perFrameCode, "f=1;");
    EXPECT_EQ(wave.perPointCode, "p=1;");
    const auto& shape = open.shapes[3];
    EXPECT_TRUE(shape.enabled);
    // An instance count of 0 is raised to 1, unlike the sample count above, which may be 0.
    EXPECT_EQ(shape.num_inst, 1);
    EXPECT_EQ(shape.tex_zoom, 2.0f);
    EXPECT_EQ(shape.border_b, 0.5f);
    EXPECT_EQ(shape.initCode, "s=1;");
    EXPECT_EQ(shape.perFrameCode, "t=1;");
}

TEST(PresetKeys, Sprite) {
    // Sprite keys count only between the two markers. The name mixes both kinds of slash, and only
    // the part after the last one is kept, with its case unchanged.
    const Preset full = parse(
        "[SPRITE1_BEGIN]\nspritename=C:\\art/logo.PNG\nspritelayer=2\nspriteblend=3\n"
        "spriteburn=0\nspritealpha=0.5\nspritex=0.1\nspritey=0.2\nspritesx=0.3\n"
        "spritesy=0.4\nspriterot=0.6\nspritespeed=2\nspritecolorkey=0x00ff00\ncode=z=0;\n"
        "code_1=x=1;\n[SPRITE1_END]\nspritealpha=0.9\n");
    const auto& s = full.sprite;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.name, "logo.PNG");
    EXPECT_EQ(s.layer, 2);
    EXPECT_EQ(s.blend, 3);
    EXPECT_FALSE(s.burn);
    EXPECT_EQ(s.alpha, 0.5f) << "the main map's spritealpha is not a sprite key";
    EXPECT_EQ(s.x, 0.1f);
    EXPECT_EQ(s.sy, 0.4f);
    EXPECT_EQ(s.speed, 2.0f);
    EXPECT_EQ(s.colorkey, 0x00FF00u);
    EXPECT_TRUE(s.hasColorKey);
    // The plain code line comes first and the numbered one is appended directly, without a
    // separator.
    EXPECT_EQ(s.code, "z=0;x=1;");

    // Without a name the rest of the section has no effect either: alpha stays at its default of 1
    // and the code stays empty.
    const Preset unnamed = parse("[SPRITE1_BEGIN]\nspritealpha=0.5\ncode_1=x=1;\n[SPRITE1_END]\n");
    EXPECT_FALSE(unnamed.sprite.enabled);
    EXPECT_EQ(unnamed.sprite.alpha, 1.0f);
    EXPECT_TRUE(unnamed.sprite.code.empty());

    const Preset emptyKey =
        parse("[SPRITE1_BEGIN]\nspritename=a.png\nspritecolorkey=\n[SPRITE1_END]\n");
    // Burn is on unless the section turns it off, and a colour key without a value counts as
    // absent.
    EXPECT_TRUE(emptyKey.sprite.burn);
    EXPECT_FALSE(emptyKey.sprite.hasColorKey);

    // Nothing is left after the final slash, so this is treated like a sprite without a name.
    const Preset folderOnly = parse("[SPRITE1_BEGIN]\nspritename=art/\n[SPRITE1_END]\n");
    EXPECT_FALSE(folderOnly.sprite.enabled);
    EXPECT_TRUE(folderOnly.sprite.name.empty());
}

}  // namespace
