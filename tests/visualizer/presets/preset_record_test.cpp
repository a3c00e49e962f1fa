// Defaults of a fresh record and what a move leaves behind in both records.

#include <gtest/gtest.h>

#include <string>

#include "visualizer/presets/preset.h"

namespace {

using visualizer::Preset;

// Pins the values a Preset holds before anything is parsed into it, and then the state of both
// records after a move. The parser's tests rely on these defaults, for example 512 samples for a
// wave whose settings are not read. The move test fills long and short strings at each level of
// the record, moves it over one that already holds code, and moves it back.
TEST(PresetRecord, DefaultsMatchAnEmptyPresetFile) {
    const Preset preset;
    EXPECT_EQ(preset.meshX, 64);
    EXPECT_EQ(preset.meshY, 64);
    EXPECT_EQ(preset.params.fdecay, 0.98f);
    EXPECT_EQ(preset.params.btexwrap, 1);
    EXPECT_EQ(preset.params.nmotionvectorsx, 12.0f);
    EXPECT_EQ(preset.params.nmotionvectorsy, 9.0f);
    EXPECT_EQ(preset.params.ib_r, 0.25f);
    EXPECT_EQ(preset.params.fmodwavealphaend, 0.95f);
    for (const auto& wave : preset.waves) {
        EXPECT_FALSE(wave.enabled);
        EXPECT_EQ(wave.samples, 512);
        EXPECT_EQ(wave.smoothing, 0.5f);
    }
    for (const auto& shape : preset.shapes) {
        EXPECT_FALSE(shape.enabled);
        EXPECT_EQ(shape.sides, 4);
        EXPECT_EQ(shape.num_inst, 1);
        EXPECT_EQ(shape.border_a, 0.1f);
    }
    EXPECT_FALSE(preset.sprite.enabled);
    EXPECT_TRUE(preset.sprite.burn);
    EXPECT_EQ(preset.sprite.sx, -0.5f);
    EXPECT_EQ(preset.sprite.sy, -0.5f);
    EXPECT_FALSE(preset.sprite.hasColorKey);
}

TEST(PresetRecord, MoveTakesStringsAndCopiesNumbers) {
    const std::string longCode(4096, 'x');
    Preset a;
    a.name = "Alpha";
    a.path = "/p/Alpha.milk";
    a.perFrameCode = longCode;
    a.perPixelCode = "a=1;";  // short enough for the small-string buffer
    a.warpShader = longCode;
    a.waves[2].perPointCode = longCode;
    a.shapes[1].initCode = "b=2;";
    a.sprite.name = "logo.png";
    a.sprite.code = longCode;
    a.params.zoom = 1.25f;
    a.meshX = 32;

    // The target already owns a long string, so the assignment has to replace old content and not
    // merely fill an empty record.
    Preset b;
    b.perFrameCode = std::string(8192, 'y');  // released by the move, not leaked
    b = std::move(a);

    EXPECT_EQ(b.name, "Alpha");
    EXPECT_EQ(b.path, "/p/Alpha.milk");
    EXPECT_EQ(b.perFrameCode, longCode);
    EXPECT_EQ(b.perPixelCode, "a=1;");
    EXPECT_EQ(b.warpShader, longCode);
    EXPECT_EQ(b.waves[2].perPointCode, longCode);
    EXPECT_EQ(b.shapes[1].initCode, "b=2;");
    EXPECT_EQ(b.sprite.name, "logo.png");
    EXPECT_EQ(b.params.zoom, 1.25f);

    // The standard promises only a valid state for a moved-from string, not an empty one. The
    // record promises more, and the short strings matter here because their characters are copied
    // rather than handed over.
    EXPECT_TRUE(a.name.empty());
    EXPECT_TRUE(a.path.empty());
    EXPECT_TRUE(a.perFrameCode.empty());
    EXPECT_TRUE(a.perPixelCode.empty());
    EXPECT_TRUE(a.warpShader.empty());
    EXPECT_TRUE(a.waves[2].perPointCode.empty());
    EXPECT_TRUE(a.shapes[1].initCode.empty());
    EXPECT_TRUE(a.sprite.name.empty());
    EXPECT_TRUE(a.sprite.code.empty());
    // Moving a number copies it, so the source keeps its old zoom and mesh beside empty strings
    // and is not a fresh record.
    EXPECT_EQ(a.params.zoom, 1.25f);
    EXPECT_EQ(a.meshX, 32);

    a = std::move(b);  // the moved-from record takes a preset again
    EXPECT_EQ(a.perFrameCode, longCode);
}

}  // namespace
